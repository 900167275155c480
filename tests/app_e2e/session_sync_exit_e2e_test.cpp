// The built `larkspan` binary ended (SIGTERM) while a session sync pass copies many large
// session files into the sync root: the program ends without waiting for the pass, the command
// that ran it is told so, no copy is left half-written there, and the pass of the next start
// copies what the cut pass left.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_e2e/running_program.hpp"
#include "support/binary_child.hpp"
#include "support/temp_home.hpp"

namespace larkspan::session_sync_exit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_e2e::invoke;
using app_e2e::start;

constexpr auto kEndLimit = app_e2e::kProgramLimit;
/// Enough files that the pass lasts far longer than the moments between its first copy and the
/// quit (each copy is synced to disk).
constexpr int kSessionFiles = 120;
constexpr std::size_t kSessionBytes = 2u << 20;

fs::path sessions_dir(const testing::TempHome& home) { return home.path() / ".codex" / "sessions"; }
fs::path device_sessions(const testing::TempHome& home) {
  return home.path() / "CodexSync" / "laptop" / "sessions";
}

/// Session files of one day, each its own thread, each different from the others.
std::vector<fs::path> write_sessions(const testing::TempHome& home) {
  const std::string line = R"({"type":"response_item","payload":")" + std::string(1000, 'x') + "\"}\n";
  std::string filler;
  while (filler.size() + line.size() <= kSessionBytes) filler += line;
  std::vector<fs::path> relative;
  for (int i = 0; i < kSessionFiles; ++i) {
    const auto name = fmt::format("rollout-2025-01-01T00-{:02}-{:02}-00000000-0000-4000-8000-{:012}.jsonl",
                                  i / 60, i % 60, i);
    relative.push_back(fs::path("2025") / "01" / "01" / name);
    testing::write_file(sessions_dir(home) / relative.back(), fmt::format("{{\"index\":{}}}\n{}", i, filler));
  }
  return relative;
}

/// The regular files below `folder` whose names hold `part`.
std::vector<fs::path> files_below(const fs::path& folder, std::string_view part) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename().string().find(part) != std::string::npos)
      found.push_back(it->path());
  }
  return found;
}

TEST(SessionSyncExitE2e, AQuitDuringAPassEndsItAndTheNextStartsPassDoesTheRest) {
  testing::TempHome home;
  const auto sessions = write_sessions(home);
  std::optional<testing::BinaryChild> program;
  start(program, home, "first");
  // Passes only on demand: the background task stays out of the way.
  const auto saved =
      invoke(home, "save_codex_session_sync_settings",
             fmt::format(R"({{"settings":{{"autoSync":false,"syncRootDir":"{}","deviceName":"laptop",)"
                         R"("deviceId":"id-laptop","installRemote":true}}}})",
                         (home.path() / "CodexSync").string()));
  ASSERT_EQ(saved.code, 0) << saved.err;

  testing::BinaryChild pass(LK_BINARY, home.path(), {"invoke", "run_codex_session_sync", "{}"}, "pass");
  // The quit comes once the pass has copied its first file.
  const auto first_copy = std::chrono::steady_clock::now() + kEndLimit;
  while (files_below(device_sessions(home), ".jsonl").empty() &&
         std::chrono::steady_clock::now() < first_copy)
    std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(files_below(device_sessions(home), ".jsonl").empty()) << "the pass copied nothing";
  program->terminate();
  const auto ended = program->wait(kEndLimit);
  ASSERT_TRUE(ended) << "the program did not end";
  EXPECT_EQ(*ended, 0) << program->err();
  // The command is answered: the pass was cut by the exit.
  EXPECT_EQ(pass.wait(kEndLimit), 1) << pass.out();
  EXPECT_NE(pass.err().find("stopped: the program is exiting"), std::string::npos) << pass.err();

  // The exit cut the pass: it did not copy everything first, and what it left behind is whole.
  const auto copied = files_below(device_sessions(home), ".jsonl");
  EXPECT_LT(copied.size(), sessions.size()) << "the exit waited for the whole pass";
  EXPECT_TRUE(files_below(home.path() / "CodexSync", ".codexsync-tmp-").empty())
      << "a copy cut short was left in the shared folder";
  for (const auto& file : copied) {
    const auto source = sessions_dir(home) / file.lexically_relative(device_sessions(home));
    EXPECT_EQ(fs::file_size(file), fs::file_size(source)) << file;
  }

  // The next start's pass copies the rest, and only the rest.
  start(program, home, "second");
  const auto next = invoke(home, "run_codex_session_sync", "{}");
  ASSERT_EQ(next.code, 0) << next.err;
  const auto report = boost::json::parse(next.out).as_object();
  EXPECT_EQ(report.at("pushed").to_number<std::int64_t>(),
            static_cast<std::int64_t>(sessions.size() - copied.size()))
      << next.out;
  EXPECT_TRUE(report.at("errors").as_array().empty()) << next.out;
  for (const auto& relative : sessions) {
    EXPECT_EQ(testing::read_file(device_sessions(home) / relative),
              testing::read_file(sessions_dir(home) / relative))
        << relative;
  }
  program->terminate();
  EXPECT_EQ(program->wait(kEndLimit), 0) << program->err();
}

}  // namespace
}  // namespace larkspan::session_sync_exit
