// The guarded private reader: absent, bytes, or the caller's text for any irregularity.
#include "base/config/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "support/temp_home.hpp"

namespace larkspan::config {
namespace {

namespace fs = std::filesystem;

// Checks a reader that accepts a small regular file reached through real folders and answers
// anything irregular with the caller's own text. Each reading case builds its files in a temporary
// home, hands back the path to read, and states which of three outcomes is due. The remaining
// tests cover two narrower checks by themselves: one for an optional file, one for the folders
// above a path. They use the same size limit and failure text.
constexpr std::string_view kFailure = "凭据文件不安全";
// The limit is inclusive: 16 bytes are read and 17 are refused.
constexpr std::uint64_t kMax = 16;

// The reader returns an optional inside a result. Absent is a success holding no bytes, Bytes is a
// success holding them, even if there are zero, and Refused is an error.
enum class Outcome { Absent, Bytes, Refused };

struct ReadCase {
  const char* label;
  // Runs only when its case is reached, creates what the case needs under the given home and
  // returns the path to read.
  std::function<fs::path(const fs::path& home)> arrange;
  Outcome outcome;
  // Compared only for the Bytes outcome; the other cases leave it empty.
  std::string bytes;
};

TEST(ReadPrivateFile, Rules) {
  const ReadCase cases[] = {
      {"missing file is absent", [](const fs::path& h) { return h / "vault.json"; }, Outcome::Absent, ""},
      {"missing parent is absent", [](const fs::path& h) { return h / "no" / "where" / "vault.json"; },
       Outcome::Absent, ""},
      {"small file is read",
       [](const fs::path& h) {
         testing::write_file(h / "vault.json", "secret");
         return h / "vault.json";
       },
       Outcome::Bytes, "secret"},
      {"empty file is read",
       [](const fs::path& h) {
         testing::write_file(h / "vault.json", "");
         return h / "vault.json";
       },
       Outcome::Bytes, ""},
      {"exactly max bytes is read",
       [](const fs::path& h) {
         testing::write_file(h / "vault.json", std::string(kMax, 'k'));
         return h / "vault.json";
       },
       Outcome::Bytes, std::string(kMax, 'k')},
      {"max plus one is refused",
       [](const fs::path& h) {
         testing::write_file(h / "vault.json", std::string(kMax + 1, 'k'));
         return h / "vault.json";
       },
       Outcome::Refused, ""},
      {"folder is refused",
       [](const fs::path& h) {
         fs::create_directories(h / "vault.json");
         return h / "vault.json";
       },
       Outcome::Refused, ""},
      {"link to a file is refused",
       [](const fs::path& h) {
         testing::write_file(h / "real.json", "secret");
         fs::create_symlink(h / "real.json", h / "vault.json");
         return h / "vault.json";
       },
       Outcome::Refused, ""},
      {"dangling link is refused",
       [](const fs::path& h) {
         // Following this link would report a missing file. The link itself exists, so the outcome
         // must be Refused and not Absent.
         fs::create_symlink(h / "gone.json", h / "vault.json");
         return h / "vault.json";
       },
       Outcome::Refused, ""},
      {"linked parent folder is refused",
       [](const fs::path& h) {
         testing::write_file(h / "real" / "vault.json", "secret");
         fs::create_directory_symlink(h / "real", h / "linked");
         return h / "linked" / "vault.json";
       },
       Outcome::Refused, ""},
      {"linked grandparent folder is refused",
       [](const fs::path& h) {
         testing::write_file(h / "real" / "sub" / "vault.json", "secret");
         fs::create_directory_symlink(h / "real", h / "linked");
         // The direct parent "sub" is a real folder and the link sits one level higher, so looking
         // at the parent alone would let this path through.
         return h / "linked" / "sub" / "vault.json";
       },
       Outcome::Refused, ""},
      {"parent that is a file is refused",
       [](const fs::path& h) {
         testing::write_file(h / "plain", "x");
         // The lookup fails here because "plain" is not a folder, which must not be mistaken for a
         // file that is merely absent.
         return h / "plain" / "vault.json";
       },
       Outcome::Refused, ""},
      {"named pipe is refused",
       [](const fs::path& h) {
         ::mkfifo((h / "vault.json").c_str(), 0600);
         // A blocking open for reading would wait until some writer opens the pipe, so a reader
         // that opened it that way would hang this test.
         return h / "vault.json";
       },
       Outcome::Refused, ""},
  };
  for (const auto& c : cases) {
    // A new home for each case, because nearly all of them use the name vault.json and leftovers
    // would change the next outcome.
    testing::TempHome home;
    const fs::path path = c.arrange(home.path());
    const auto result = read_private_file(path, kMax, kFailure);
    switch (c.outcome) {
      case Outcome::Absent:
        ASSERT_TRUE(result.has_value()) << c.label;
        // The outer result succeeded, so this looks at the inner optional, which must be empty.
        EXPECT_FALSE(result->has_value()) << c.label;
        break;
      case Outcome::Bytes:
        ASSERT_TRUE(result.has_value()) << c.label;
        ASSERT_TRUE(result->has_value()) << c.label;
        EXPECT_EQ(**result, c.bytes) << c.label;
        break;
      case Outcome::Refused:
        ASSERT_FALSE(result.has_value()) << c.label;
        // The whole displayed text must equal the caller's, with no path or cause added.
        EXPECT_EQ(result.error().display(), kFailure) << c.label;
        break;
    }
  }
}

TEST(CheckOptionalPrivateFile, MissingIsFineIrregularIsRefused) {
  testing::TempHome home;
  const fs::path h = home.path();
  testing::write_file(h / "ok.json", "1234");
  testing::write_file(h / "big.json", std::string(kMax + 1, 'x'));
  fs::create_directory(h / "dir");
  fs::create_symlink(h / "ok.json", h / "link.json");
  const struct {
    fs::path path;
    bool ok;
  } cases[] = {
      {h / "missing.json", true}, {h / "ok.json", true},    {h / "big.json", false},
      {h / "dir", false},         {h / "link.json", false},
  };
  // A missing file passes just like the 4-byte one; the 17-byte file, the folder and the link to a
  // good file must each fail.
  for (const auto& c : cases) {
    const auto result = check_optional_private_file(c.path, kMax, kFailure);
    EXPECT_EQ(result.has_value(), c.ok) << c.path;
    if (!result) {
      EXPECT_EQ(result.error().display(), kFailure);
    }
  }
}

TEST(CheckNoLinkedAncestors, OnlyRealFoldersAbove) {
  testing::TempHome home;
  const fs::path h = home.path();
  fs::create_directories(h / "real" / "sub");
  fs::create_directory_symlink(h / "real", h / "linked");
  EXPECT_TRUE(check_no_linked_ancestors(h / "real" / "sub" / "f", kFailure).has_value());
  // Folders that do not exist are no links, so a path below them passes.
  EXPECT_TRUE(check_no_linked_ancestors(h / "absent" / "deeper" / "f", kFailure).has_value());
  EXPECT_FALSE(check_no_linked_ancestors(h / "linked" / "sub" / "f", kFailure).has_value());
  // The path itself is not an ancestor: a link there is the caller's own check.
  EXPECT_TRUE(check_no_linked_ancestors(h / "linked", kFailure).has_value());
}

}  // namespace
}  // namespace larkspan::config
