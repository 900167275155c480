// Codex thread names from session_index.jsonl and rollout aliases.
#include "codex/thread_names/thread_names.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <thread>

#include "support/temp_home.hpp"

namespace larkspan::codex_thread_names {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Both ids hold only hex digits and hyphens, so the one "_" in a rollout name marks where the
// thread ends and the alias begins.
const std::string kThread = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kAlias = "abcdef01-2345-6789-abcd-ef0123456789";

// Names the dated folder by local time. tm_year counts from 1900 and tm_mon from 0, so 125 and 0
// give 2025/01.
std::string today_folder() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

TEST(CodexThreads, RolloutNames) {
  // The pair is alias first, the reverse of the order in the file name.
  EXPECT_EQ(rollout_alias("rollout-2025-01-01T12-00-00-" + kThread + "_" + kAlias + ".jsonl"),
            (std::pair<std::string, std::string>{kAlias, kThread}));
  EXPECT_FALSE(rollout_alias("rollout-2025-01-01T12-00-00-" + kThread + ".jsonl"));  // no "_"
  // Fifteen characters are too few for a thread id; the test below gets by with seventeen.
  EXPECT_FALSE(
      rollout_alias("rollout-2025-01-01T12-00-00-" + std::string(15, 'a') + "_" + kAlias + ".jsonl"));
  EXPECT_FALSE(rollout_alias("rollout-2025-01-01T12-00-00-" + kThread + "_" + kAlias + ".json"));
  // The character between the time and the thread id has to be a hyphen.
  EXPECT_FALSE(rollout_alias("rollout-2025-01-01T12-00-00X" + kThread + "_" + kAlias + ".jsonl"));
}

TEST(CodexThreads, NamesAndAliases) {
  testing::TempHome home;
  const fs::path codex = home.path() / ".codex";
  // One index holds the awkward lines together: a CRLF ending, text that is not JSON, a repeated
  // id, a blank name, and a padded name on a last line with no line feed.
  testing::write_file(codex / "session_index.jsonl",
                      "{\"id\":\"t1\",\"thread_name\":\"first\"}\r\n"
                      "not json\n"
                      "{\"id\":\"t1\",\"thread_name\":\"second\"}\n"
                      "{\"id\":\"t2\",\"thread_name\":\"   \"}\n"
                      "{\"id\":\"" +
                          kThread + "\",\"thread_name\":\" Fix the build \"}");
  const auto rollout_dir = codex / "sessions" / today_folder();
  // The file is empty because the alias is taken from its name.
  testing::write_file(rollout_dir / ("rollout-2025-01-01T12-00-00-" + kThread + "_" + kAlias + ".jsonl"), "");

  ThreadNameCache cache;
  // Later calls add to this time by hand, so the age of the cached scan is tested without waiting.
  const auto t0 = std::chrono::steady_clock::now();
  const auto today = std::chrono::system_clock::now();
  auto answers = cache.read(
      {{"t1", std::nullopt}, {"t2", std::nullopt}, {std::nullopt, kAlias}, {"t9", kAlias}}, codex, t0, today);
  ASSERT_EQ(answers.size(), 4u);
  // The later line for the same id wins.
  EXPECT_EQ(answers[0], (ThreadAnswer{"t1", "second"}));
  // A name of spaces counts as no name, but the request still gets its answer in place.
  EXPECT_EQ(answers[1], (ThreadAnswer{"t2", std::nullopt}));
  // The alias leads to the thread, whose name is then looked up and trimmed.
  EXPECT_EQ(answers[2], (ThreadAnswer{kThread, "Fix the build"}));
  // A thread id in the request outranks the alias beside it, so the alias's name is not borrowed.
  EXPECT_EQ(answers[3], (ThreadAnswer{"t9", std::nullopt}));

  // A new rollout 30 s later is not seen; 61 s after the scan it is.
  const std::string alias2 = "11111111-2222-3333-4444-555555555555";
  const std::string thread2 = "0123456789abcdef0";
  testing::write_file(rollout_dir / ("rollout-2025-01-01T12-00-01-" + thread2 + "_" + alias2 + ".jsonl"), "");
  EXPECT_EQ(cache.read({{std::nullopt, alias2}}, codex, t0 + seconds(30), today)[0].thread_id, std::nullopt);
  EXPECT_EQ(cache.read({{std::nullopt, alias2}}, codex, t0 + seconds(61), today)[0].thread_id, thread2);

  // A changed modification time rebuilds the names even with the same content.
  testing::write_file(codex / "session_index.jsonl", "{\"id\":\"t1\",\"thread_name\":\"third\"}\n");
  // Moved an hour ahead so the time surely differs, even if both writes fall within one tick of
  // the file clock.
  fs::last_write_time(codex / "session_index.jsonl",
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(cache.read({{"t1", std::nullopt}}, codex, t0 + seconds(300), today)[0].thread_name, "third");
  EXPECT_TRUE(cache.read({}, codex, t0, today).empty());
}

// A pipe, a link to /dev/zero or a huge index answers no name and never blocks; a name line
// after a line too long to hold is still found; an index that is not valid UTF-8 names nothing.
TEST(CodexThreads, HostileIndexFilesNeverBlock) {
  // Doubled braces are how fmt writes a single one.
  const std::string good = fmt::format("{{\"id\":\"{}\",\"thread_name\":\"Kept\"}}\n", kThread);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::optional<std::string> answer;
  } cases[] = {
      {"fifo", [](const fs::path& index) { ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0); }, std::nullopt},
      {"link to /dev/zero", [](const fs::path& index) { fs::create_symlink("/dev/zero", index); },
       std::nullopt},
      {"one 2 MiB line, then a name",
       [&good](const fs::path& index) {
         // 2 << 20 is 2,097,152 bytes, and the good line starts only after them.
         testing::write_file(index, std::string(2 << 20, 'x') + "\n" + good);
       },
       "Kept"},
      {"a name, then a line that is not UTF-8",
       [&good](const fs::path& index) {
         // In UTF-8 the byte E9 must be followed by continuation bytes, and here a quote follows.
         // The good first line is lost with the rest.
         testing::write_file(index, good + "{\"id\":\"t2\",\"thread_name\":\"caf\xE9\"}\n");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new home and cache for each case keep one index from answering for another.
    testing::TempHome home;
    const fs::path codex = home.path() / ".codex";
    fs::create_directories(codex);
    c.plant(codex / "session_index.jsonl");
    ThreadNameCache cache;
    // There is no timeout here, so a read that blocked would hang the run instead of failing an
    // expectation.
    const auto answers = cache.read({ThreadRequest{kThread, std::nullopt}}, codex,
                                    std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    ASSERT_EQ(answers.size(), 1U) << c.name;
    EXPECT_EQ(answers[0].thread_name, c.answer) << c.name;
  }
}

}  // namespace
}  // namespace larkspan::codex_thread_names
