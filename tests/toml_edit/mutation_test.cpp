// Deterministic mutations of the corpus (byte flips, cuts, inserted TOML punctuation): every
// mutant is either refused with a position or round-trips exactly, and edits never crash.
// The libFuzzer target explores further where clang is available; this runs everywhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/toml_edit/toml_edit.hpp"

namespace te = larkspan::toml_edit;

// Each round copies one seed, makes one to three random edits to the copy and parses it. A refusal
// ends the round once its line number is checked. An accepted mutant must serialise back unchanged
// before a copy of the document is edited. What the edits return is not examined: that part only
// has to run to its end.
TEST(Mutation, CorpusMutantsRoundTripOrAreRefused) {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(LK_CODEX_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    seeds.push_back(ss.str());
  }
  // Stops here because the seed count is the divisor in the pick below, and a remainder by zero is
  // undefined.
  ASSERT_FALSE(seeds.empty());
  static constexpr std::string_view kPieces[] = {"[",
                                                 "]",
                                                 "[[",
                                                 "]]",
                                                 "{",
                                                 "}",
                                                 "=",
                                                 ".",
                                                 "\"",
                                                 "'",
                                                 "'''",
                                                 "\"\"\"",
                                                 "\\",
                                                 "#",
                                                 "\n",
                                                 "\r\n",
                                                 ",",
                                                 " ",
                                                 "\t",
                                                 "\xC3\xA9",
                                                 "\xEF\xBB\xBF",
                                                 "0x",
                                                 "1979-05-27T07:32:00Z",
                                                 "inf",
                                                 "a.b",
                                                 "\x01",
                                                 "\xFF"};
  // A fixed seed gives the same draws on every run. The file an index stands for still follows the
  // directory's iteration order, which the standard leaves unspecified.
  std::mt19937 rng(20261216);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    // A cut at offset 0 or a long erase can leave nothing, and the next offset would then be a
    // remainder by zero, so the edits stop early. An empty text is still parsed.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0:
          text[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          // The count may run past the end, where erase clamps it: at offset 5 of 7 bytes, a count
          // of 8 removes two.
          text.erase(at, 1 + rng() % 8);
          break;
        case 2:
          text.insert(at, kPieces[rng() % std::size(kPieces)]);
          break;
        case 3:
          text.resize(at);
          break;
      }
    }
    auto doc = te::Document::parse(text);
    if (!doc) {
      EXPECT_GE(doc.error().line, 1u);
      continue;
    }
    ++accepted;
    ASSERT_EQ(doc->to_string(), text);
    auto keys = doc->keys({});
    te::Document copy = *doc;
    copy.set({"model"}, te::Item::string("x"));
    copy.set({"model_providers", "larkspan", "name"}, te::Item::string("n"));
    if (!keys.empty()) {
      copy.remove({keys.front()});
      // The item is read from the untouched document, so it is found even when the only key is
      // both front and back and was just removed from the copy.
      if (auto item = doc->get({keys.back()})) copy.set({"copied", keys.back()}, *item);
    }
    (void)copy.to_string();
  }
  // Without this floor, a parser that refused everything would pass, since the round-trip check
  // would not run.
  EXPECT_GT(accepted, 100) << "the mutants should not all be invalid";
}
