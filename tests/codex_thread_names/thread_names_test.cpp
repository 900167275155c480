// Codex thread names from session_index.jsonl and rollout aliases.
#include "codex/thread_names/thread_names.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "support/temp_home.hpp"

namespace larkspan::codex_thread_names {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kThread = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kAlias = "abcdef01-2345-6789-abcd-ef0123456789";

std::string today_folder() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

TEST(CodexThreads, RolloutNames) {
  EXPECT_EQ(rollout_alias("rollout-2025-01-01T12-00-00-" + kThread + "_" + kAlias + ".jsonl"),
            (std::pair<std::string, std::string>{kAlias, kThread}));
  EXPECT_FALSE(rollout_alias("rollout-2025-01-01T12-00-00-" + kThread + ".jsonl"));  // no "_"
  EXPECT_FALSE(
      rollout_alias("rollout-2025-01-01T12-00-00-" + std::string(15, 'a') + "_" + kAlias + ".jsonl"));
  EXPECT_FALSE(rollout_alias("rollout-2025-01-01T12-00-00-" + kThread + "_" + kAlias + ".json"));
  EXPECT_FALSE(rollout_alias("rollout-2025-01-01T12-00-00X" + kThread + "_" + kAlias + ".jsonl"));
}

TEST(CodexThreads, NamesAndAliases) {
  testing::TempHome home;
  const fs::path codex = home.path() / ".codex";
  testing::write_file(codex / "session_index.jsonl",
                      "{\"id\":\"t1\",\"thread_name\":\"first\"}\r\n"
                      "not json\n"
                      "{\"id\":\"t1\",\"thread_name\":\"second\"}\n"
                      "{\"id\":\"t2\",\"thread_name\":\"   \"}\n"
                      "{\"id\":\"" +
                          kThread + "\",\"thread_name\":\" Fix the build \"}");
  const auto rollout_dir = codex / "sessions" / today_folder();
  testing::write_file(rollout_dir / ("rollout-2025-01-01T12-00-00-" + kThread + "_" + kAlias + ".jsonl"), "");

  ThreadNameCache cache;
  const auto t0 = std::chrono::steady_clock::now();
  const auto today = std::chrono::system_clock::now();
  auto answers = cache.read(
      {{"t1", std::nullopt}, {"t2", std::nullopt}, {std::nullopt, kAlias}, {"t9", kAlias}}, codex, t0, today);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], (ThreadAnswer{"t1", "second"}));
  EXPECT_EQ(answers[1], (ThreadAnswer{"t2", std::nullopt}));
  EXPECT_EQ(answers[2], (ThreadAnswer{kThread, "Fix the build"}));
  EXPECT_EQ(answers[3], (ThreadAnswer{"t9", std::nullopt}));

  // A new rollout 30 s later is not seen; 61 s after the scan it is.
  const std::string alias2 = "11111111-2222-3333-4444-555555555555";
  const std::string thread2 = "0123456789abcdef0";
  testing::write_file(rollout_dir / ("rollout-2025-01-01T12-00-01-" + thread2 + "_" + alias2 + ".jsonl"), "");
  EXPECT_EQ(cache.read({{std::nullopt, alias2}}, codex, t0 + seconds(30), today)[0].thread_id, std::nullopt);
  EXPECT_EQ(cache.read({{std::nullopt, alias2}}, codex, t0 + seconds(61), today)[0].thread_id, thread2);

  // A changed modification time rebuilds the names even with the same content.
  testing::write_file(codex / "session_index.jsonl", "{\"id\":\"t1\",\"thread_name\":\"third\"}\n");
  fs::last_write_time(codex / "session_index.jsonl",
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(cache.read({{"t1", std::nullopt}}, codex, t0 + seconds(300), today)[0].thread_name, "third");
  EXPECT_TRUE(cache.read({}, codex, t0, today).empty());
}

}  // namespace
}  // namespace larkspan::codex_thread_names
