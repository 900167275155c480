// The built `larkspan` binary beside Codex's databases where a pipe stands in place of one (or of
// its rollback journal), directly or through a link: the commands that read the database answer
// at once with the database unreadable, the clean-up commands after them are not held up, and
// SIGTERM ends the program within its stop time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "database/sqlite.hpp"
#include "support/binary_child.hpp"
#include "support/temp_home.hpp"

namespace larkspan::database_pipes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStopTime = 10s;

enum class Plant { Fifo, LinkToFifo, FifoBesideRealDatabase };

struct Case {
  const char* name;
  const char* database;  // in Codex's home
  Plant plant;
  std::vector<std::string> commands;  // each must answer, in order
  const char* answer_holds;           // every answer holds this
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

/// A real database of Codex's memory pipeline (its jobs table, one job) at `path`.
void make_memory_database(const fs::path& path) {
  auto db = database::Connection::open(path);
  ASSERT_TRUE(db) << db.error().display();
  ASSERT_TRUE(
      db->exec("CREATE TABLE jobs (kind TEXT, status TEXT, started_at INTEGER, finished_at INTEGER, "
               "retry_remaining INTEGER, lease_until INTEGER, last_success_watermark TEXT, "
               "last_error TEXT);"
               "INSERT INTO jobs VALUES ('memory_stage1', 'done', 1, 2, 0, NULL, 'w', NULL);"));
}

void plant(const Case& c, const fs::path& home) {
  const fs::path codex = home / ".codex";
  fs::create_directories(codex / "sessions");
  const fs::path target = codex / c.database;
  switch (c.plant) {
    case Plant::Fifo:
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      break;
    case Plant::LinkToFifo:
      ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
      fs::create_symlink(home / "pipe", target);
      break;
    case Plant::FifoBesideRealDatabase: {
      make_memory_database(target);
      fs::path journal = target;
      journal += "-journal";  // the engine looks into a journal it finds beside the database
      ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
      break;
    }
  }
}

class DatabasePipes : public ::testing::TestWithParam<Case> {};

TEST_P(DatabasePipes, CommandsAnswerAtOnceAndSigtermEndsTheProgram) {
  const Case& c = GetParam();
  testing::TempHome home;
  plant(c, home.path());
  testing::BinaryChild server(LK_BINARY, home.path(), {"run"}, "server");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return testing::run_binary(LK_BINARY, home.path(), {"invoke", "log_config_get", "{}"}).code == 0;
      },
      30s))
      << server.err();
  for (const auto& command : c.commands) {
    const auto run = testing::run_binary(LK_BINARY, home.path(), {"invoke", command, "{}"});
    EXPECT_EQ(run.code, 0) << command << " did not answer: " << run.out << run.err;
    EXPECT_NE(run.out.find(c.answer_holds), std::string::npos) << command << ": " << run.out;
  }
  const auto asked = std::chrono::steady_clock::now();
  server.terminate();
  const auto ended = server.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopTime));
  EXPECT_EQ(ended, 0) << "SIGTERM did not end the program within its stop time: " << server.err();
  if (!ended) server.kill_hard();
  EXPECT_LE(std::chrono::steady_clock::now() - asked, kStopTime + 1s);
  // The pipe is still there, untouched (nothing was opened for writing or removed).
  struct stat info {};
  const fs::path left = c.plant == Plant::FifoBesideRealDatabase
                            ? home.path() / ".codex" / (std::string(c.database) + "-journal")
                            : home.path() / ".codex" / c.database;
  ASSERT_EQ(::stat(left.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

INSTANTIATE_TEST_SUITE_P(EachDatabase, DatabasePipes,
                         ::testing::Values(Case{"MemoryDatabaseIsAPipe",
                                                "memories_1.sqlite",
                                                Plant::Fifo,
                                                {"codex_memory_health"},
                                                "databaseUnreadable"},
                                           Case{"MemoryDatabaseIsALinkToAPipe",
                                                "memories_1.sqlite",
                                                Plant::LinkToFifo,
                                                {"codex_memory_health"},
                                                "databaseUnreadable"},
                                           Case{"MemoryDatabasesJournalIsAPipe",
                                                "memories_1.sqlite",
                                                Plant::FifoBesideRealDatabase,
                                                {"codex_memory_health"},
                                                "databaseUnreadable"},
                                           // The clean-up plan reads the thread titles from the state
                                           // database; the second scan finds the clean-up gate free again.
                                           Case{"StateDatabaseIsALinkToAPipe",
                                                "state_5.sqlite",
                                                Plant::LinkToFifo,
                                                {"codex_clean_scan", "codex_clean_scan"},
                                                "\"codexState\""},
                                           Case{"StateDatabaseIsAPipe",
                                                "state_5.sqlite",
                                                Plant::Fifo,
                                                {"codex_clean_scan", "codex_clean_scan"},
                                                "\"codexState\""}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace larkspan::database_pipes
