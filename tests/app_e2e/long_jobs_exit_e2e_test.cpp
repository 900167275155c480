// The built `larkspan` binary ended (SIGTERM) while a long job runs for the user: the clean-up
// export of many large session files into one archive, and the import of Codex's own usage from
// many session files. The exit cuts each job instead of waiting for it: the command answers that
// the program is exiting, the cut export leaves no archive and no ".part" behind, the cut import
// records no completed run, and the next start's import does the rest, each event once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_e2e/running_program.hpp"
#include "support/binary_child.hpp"
#include "support/temp_home.hpp"

namespace larkspan::long_jobs_exit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_e2e::invoke;
using app_e2e::start;

constexpr auto kEndLimit = app_e2e::kProgramLimit;
constexpr std::string_view kStopped = "stopped: the program is exiting";

fs::path sessions_dir(const testing::TempHome& home) { return home.path() / ".codex" / "sessions"; }

std::string rollout_name(int i) {
  return fmt::format("rollout-2025-01-01T00-{:02}-{:02}-00000000-0000-4000-8000-{:012}.jsonl", i / 60, i % 60,
                     i);
}
std::string thread_id(int i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); }

/// Waits until `ready` holds (or the limit passes); true when it held.
template <typename Ready>
bool wait_for(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kEndLimit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

/// Ends the program while `job` (the command that runs the job) waits for its answer: the program
/// ends with 0 and the command is told the exit cut its job.
void quit_and_expect_the_job_cut(testing::BinaryChild& program, testing::BinaryChild& job) {
  program.terminate();
  const auto ended = program.wait(kEndLimit);
  ASSERT_TRUE(ended) << "the program did not end";
  EXPECT_EQ(*ended, 0) << program.err();
  EXPECT_EQ(job.wait(kEndLimit), 1) << job.out();
  EXPECT_NE(job.err().find(kStopped), std::string::npos) << job.err();
}

// ---- The clean-up export ----------------------------------------------------------------------

/// Enough incompressible session data that the archive takes far longer to write than the moments
/// between its first bytes and the quit.
constexpr int kExportSessions = 48;
constexpr std::size_t kExportSessionBytes = 4u << 20;

/// Session files of one day, each its own thread, of random bytes (deflate gains nothing on them).
std::vector<std::string> write_export_sessions(const testing::TempHome& home) {
  std::mt19937_64 random(94);
  std::vector<std::string> ids;
  for (int i = 0; i < kExportSessions; ++i) {
    std::string bytes(kExportSessionBytes, '\0');
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + at, &word, 8);
    }
    testing::write_file(sessions_dir(home) / "2025" / "01" / "01" / rollout_name(i), bytes);
    ids.push_back("codexSessions:" + thread_id(i));
  }
  return ids;
}

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(LongJobsExitE2e, AQuitDuringAnExportCutsItAndLeavesNoArchiveBehind) {
  testing::TempHome home;
  const auto ids = write_export_sessions(home);
  const fs::path destination = home.path() / "out" / "sessions.zip";
  fs::create_directories(destination.parent_path());
  const fs::path part = destination.string() + ".part";
  std::optional<testing::BinaryChild> program;
  ASSERT_NO_FATAL_FAILURE(start(program, home, "first"));

  boost::json::array items;
  for (const auto& id : ids) items.emplace_back(id);
  const std::string payload = boost::json::serialize(
      boost::json::object{{"items", std::move(items)}, {"destination", destination.string()}});
  testing::BinaryChild exporting(LK_BINARY, home.path(), {"invoke", "codex_clean_export", payload}, "export");
  // The quit comes once the archive has its first bytes.
  ASSERT_TRUE(wait_for([&] { return size_or_zero(part) > 0; })) << "the export wrote nothing";
  ASSERT_NO_FATAL_FAILURE(quit_and_expect_the_job_cut(*program, exporting));

  // What the export began is gone.
  EXPECT_FALSE(fs::exists(part)) << "the cut archive was left behind";
  EXPECT_FALSE(fs::exists(destination)) << "the exit waited for the whole archive";
}

// ---- The import of Codex's usage --------------------------------------------------------------

/// Enough files and events that the import takes far longer than the moments between its first
/// written file and the quit.
constexpr int kUsageFiles = 600;
constexpr int kEventsPerFile = 40;

/// The moment the session files tell of: an hour ago (rows that old stay rows; the database's
/// upkeep only folds much older ones into daily totals).
std::string an_hour_ago() {
  const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 1h);
  std::tm parts{};
  ::gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

/// One Codex session file with `kEventsPerFile` model calls of its own.
std::string usage_session(int i, const std::string& at) {
  std::string text = fmt::format(R"({{"type":"session_meta","timestamp":"{}","payload":{{"id":"{}",)"
                                 R"("model_provider":"openai","cwd":"/work/p{}"}}}})"
                                 "\n"
                                 R"({{"type":"turn_context","payload":{{"turn_id":"t{}","model":"gpt-5"}}}})"
                                 "\n",
                                 at, thread_id(i), i, i);
  for (int e = 1; e <= kEventsPerFile; ++e) {
    text += fmt::format(
        R"({{"type":"event_msg","timestamp":"{}","payload":{{"type":"token_count",)"
        R"("info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}},)"
        R"("last_token_usage":{{"input_tokens":100,"cached_input_tokens":1,"output_tokens":10}}}}}}}})"
        "\n",
        at, 100 * e, e, 10 * e);
  }
  return text;
}

/// One number the database answers (-1 when it cannot be read).
std::int64_t count_of(const testing::TempHome& home, const char* sql) {
  sqlite3* db = nullptr;
  const auto path = home.data_dir() / "lk-dev.db";
  std::int64_t value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return value;
}

std::int64_t imported_files(const testing::TempHome& home) {
  return count_of(home, "SELECT count(*) FROM codex_usage_files");
}
std::int64_t imported_rows(const testing::TempHome& home) {
  return count_of(home, "SELECT count(*) FROM proxy_request_logs WHERE data_source='codex_session'");
}
std::int64_t completed_runs(const testing::TempHome& home) {
  return count_of(home, "SELECT count(*) FROM settings WHERE key='codex_usage_last_synced_at'");
}

TEST(LongJobsExitE2e, AQuitDuringTheUsageImportCutsItAndTheNextImportDoesTheRest) {
  testing::TempHome home;
  const std::string at = an_hour_ago();
  for (int i = 0; i < kUsageFiles; ++i)
    testing::write_file(sessions_dir(home) / "2026" / "01" / "01" / rollout_name(i), usage_session(i, at));
  std::optional<testing::BinaryChild> program;
  ASSERT_NO_FATAL_FAILURE(start(program, home, "first"));

  testing::BinaryChild importing(LK_BINARY, home.path(), {"invoke", "codex_usage_sync", "{}"}, "import");
  // The quit comes once the import has written its first file.
  ASSERT_TRUE(wait_for([&] { return imported_files(home) > 0; })) << "the import wrote nothing";
  ASSERT_NO_FATAL_FAILURE(quit_and_expect_the_job_cut(*program, importing));

  // Cut between files: each file written whole (its rows with its cache row), no completed run.
  const auto files_before = imported_files(home);
  EXPECT_LT(files_before, kUsageFiles) << "the exit waited for the whole import";
  EXPECT_EQ(imported_rows(home), files_before * kEventsPerFile);
  EXPECT_EQ(completed_runs(home), 0) << "a cut import was recorded as a completed run";

  // The next start's import reads only what the cut one left, and adds each event once.
  ASSERT_NO_FATAL_FAILURE(start(program, home, "second"));
  const auto next = invoke(home, "codex_usage_sync", "{}");
  ASSERT_EQ(next.code, 0) << next.err;
  const auto result = boost::json::parse(next.out).as_object();
  EXPECT_EQ(result.at("scannedFiles").to_number<std::int64_t>(), kUsageFiles) << next.out;
  EXPECT_EQ(result.at("changedFiles").to_number<std::int64_t>(), kUsageFiles - files_before) << next.out;
  EXPECT_EQ(result.at("importedRequests").to_number<std::int64_t>(),
            (kUsageFiles - files_before) * kEventsPerFile)
      << next.out;
  EXPECT_EQ(imported_rows(home), std::int64_t{kUsageFiles} * kEventsPerFile);
  EXPECT_EQ(completed_runs(home), 1);
  program->terminate();
  EXPECT_EQ(program->wait(kEndLimit), 0) << program->err();
}

}  // namespace
}  // namespace larkspan::long_jobs_exit
