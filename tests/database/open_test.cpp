// Opening the database: a fresh file, a newer file, a corrupt file, a locked
// file, and the pragma readers.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "database/backup/backup.hpp"
#include "database/schema/schema.hpp"
#include "db_test_support.hpp"

namespace larkspan::database::testing {
namespace {

using larkspan::testing::read_file;
using larkspan::testing::write_file;

TEST_F(DbTest, FreshStartCreatesCurrentSchemaWithSeeds) {
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(query_int(*db, "PRAGMA user_version;"), 19);
  EXPECT_EQ(query_int(*db, "PRAGMA auto_vacuum;"), 2);
  EXPECT_EQ(query_text(*db, "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM proxy_config"), 4);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM model_pricing"), 194);
  EXPECT_EQ(query_text(
                *db, "SELECT listen_address || ':' || listen_port FROM proxy_config WHERE app_type='claude'"),
            "127.0.0.1:15721");
  EXPECT_EQ(
      query_text(
          *db,
          "SELECT max_retries || ',' || streaming_first_byte_timeout || ',' || streaming_idle_timeout || ',' "
          "|| non_streaming_timeout || ',' || circuit_failure_threshold || ',' || "
          "circuit_success_threshold || ',' || circuit_timeout_seconds || ',' || "
          "circuit_error_rate_threshold || ',' || circuit_min_requests FROM proxy_config WHERE "
          "app_type='codex'"),
      "3,60,120,600,4,2,60,0.6,10");
  EXPECT_EQ(
      query_text(
          *db,
          "SELECT max_retries || ',' || streaming_first_byte_timeout || ',' || streaming_idle_timeout || ',' "
          "|| circuit_failure_threshold || ',' || circuit_error_rate_threshold || ',' || "
          "circuit_min_requests FROM proxy_config WHERE app_type='claude'"),
      "6,90,180,8,0.7,15");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM pragma_table_info('providers')"), 18);
  // The tables of earlier versions are gone again after the first opening.
  EXPECT_EQ(
      query_int(*db,
                "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('stream_check_logs', "
                "'session_log_sync', 'profiles', 'prompts', 'skills', 'skill_repos', 'provider_endpoints')"),
      0);
  for (const char* index : {"idx_providers_failover", "idx_request_logs_thread",
                            "idx_request_logs_app_created_at", "idx_request_logs_dedup_lookup_expr",
                            "idx_request_logs_non_proxy_created_at", "idx_access_logs_created_at"}) {
    EXPECT_EQ(query_int(*db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='") +
                                 index + "'"),
              1)
        << index;
  }
  // A new installation makes no backup.
  EXPECT_FALSE(std::filesystem::exists(backups_dir()));
  // The database and its side files are for the owner only.
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// A file of the current version made before the roll-up's index of the rows not written by
// the proxy existed gets that index at its next opening, and the roll-up's search for those
// rows in a time window reads them through it.
TEST_F(DbTest, OpeningAFileWithoutTheIndexOfImportedRowsAddsIt) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    exec(*db, "DROP INDEX idx_request_logs_non_proxy_created_at");
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(query_int(*db, "PRAGMA user_version;"), 19);
  auto lock = db->lock();
  auto plan = lock->prepare(
      "EXPLAIN QUERY PLAN SELECT rowid FROM proxy_request_logs WHERE created_at >= ?1 AND created_at <= ?2 "
      "AND COALESCE(data_source, 'proxy') <> 'proxy'");
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->step().value_or(false));
  EXPECT_EQ(plan->column_text(3).value_or(""),
            "SEARCH proxy_request_logs USING INDEX idx_request_logs_non_proxy_created_at (created_at>? AND "
            "created_at<?)");
}

TEST_F(DbTest, SecondOpeningChangesNothingAndKeepsRows) {
  {
    auto db = open();
    exec(*db, "UPDATE proxy_config SET listen_port = 16000");
    exec(*db, "UPDATE model_pricing SET input_cost_per_million = '99' WHERE model_id = 'o3'");
  }
  auto db = open();
  EXPECT_EQ(query_int(*db, "SELECT listen_port FROM proxy_config WHERE app_type='codex'"), 16000);
  EXPECT_EQ(query_text(*db, "SELECT input_cost_per_million FROM model_pricing WHERE model_id='o3'"), "99");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM model_pricing"), 194);
  EXPECT_FALSE(std::filesystem::exists(backups_dir()));
}

TEST_F(DbTest, OpeningACurrentFileCommitsNothing) {
  // Every start opens the file: when it is current, the opening only reads it (no tables
  // made and dropped again, no built-in prices written over themselves).
  (void)open();
  Connection watcher = raw();
  const auto before = query_int(watcher, "PRAGMA data_version;");
  { auto again = open(); }
  EXPECT_EQ(query_int(watcher, "PRAGMA data_version;"), before);

  // A built-in price that went missing is still put back.
  exec(watcher, "DELETE FROM model_pricing WHERE model_id = 'o3'");
  auto db = open();
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM model_pricing WHERE model_id = 'o3'"), 1);
}

TEST_F(DbTest, NewerFileIsReportedAndLeftByteIdentical) {
  {
    Connection c = raw();
    exec(c, "CREATE TABLE future (x TEXT); INSERT INTO future VALUES ('kept'); PRAGMA user_version = 20;");
  }
  const std::string before = read_file(db_path());
  auto version = read_existing_schema_version(db_path());
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->first);
  EXPECT_EQ(version->second, 20);

  // Even when the opening is attempted, the file is refused untouched.
  auto db = open_database_at(db_path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().display(), "数据库错误: 数据版本较新：20\n当前应用仅支持：19\n请升级应用后重试。");
  EXPECT_EQ(read_file(db_path()), before);
  EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-wal"));
}

TEST_F(DbTest, ReadingTheVersionOfAMissingFileCreatesNothing) {
  auto version = read_existing_schema_version(db_path());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, std::make_pair(false, 0));
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(DbTest, CorruptFileFailsWithTheEngineMessage) {
  write_file(db_path(), std::string(8192, 'x'));
  const std::string before = read_file(db_path());
  auto version = read_existing_schema_version(db_path());
  ASSERT_FALSE(version);
  EXPECT_NE(version.error().message.find("读取 user_version 失败。\n"), std::string::npos);
  auto db = open_database_at(db_path());
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().display().find("file is not a database"), std::string::npos) << db.error().display();
  EXPECT_EQ(read_file(db_path()), before);
}

TEST_F(DbTest, FileLockedByAnotherConnection) {
  { auto db = open(); }
  Connection other = raw();
  exec(other, "BEGIN EXCLUSIVE; UPDATE settings SET value = value;");
  // Released within the busy timeout: the opening waits and succeeds.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)other.exec("COMMIT");
  });
  auto db = open_database_at(db_path());
  releaser.join();
  EXPECT_TRUE(db) << (db ? "" : db.error().display());
}

TEST_F(DbTest, FileLockedBeyondTheBusyTimeoutFails) {
  { auto db = open(); }
  Connection other = raw();
  exec(other, "BEGIN EXCLUSIVE; UPDATE settings SET value = value;");
  const auto start = std::chrono::steady_clock::now();
  auto db = open_database_at(db_path());
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message.find("locked"), std::string::npos) << db.error().display();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  exec(other, "ROLLBACK");
}

TEST_F(DbTest, MissingDataFolderIsCreatedWithItsAncestors) {
  const auto deep = home.path() / "a" / "b" / "lk-dev.db";
  auto db = open_database_at(deep);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_TRUE(std::filesystem::exists(deep));
}

TEST_F(DbTest, AutoVacuumSwitchRebuildsAnOldFileOnceWithABackup) {
  { auto db = open(); }
  {
    Connection c = raw();
    exec(c, "PRAGMA journal_mode=DELETE; PRAGMA auto_vacuum = NONE; VACUUM;");
    EXPECT_EQ(query_int(c, "PRAGMA auto_vacuum;"), 0);
  }
  auto db = open();
  EXPECT_EQ(query_int(*db, "PRAGMA auto_vacuum;"), 2);
  ASSERT_TRUE(std::filesystem::exists(backups_dir()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(backups_dir()), {}), 1);
  auto again = ensure_incremental_auto_vacuum(*db);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(DbTest, PragmaReaders) {
  auto db = open();
  auto lock = db->lock();
  EXPECT_EQ(get_auto_vacuum_mode(lock.conn()).value(), 2);
  EXPECT_TRUE(count_user_tables(lock.conn()).value());
  EXPECT_TRUE(get_freelist_count(lock.conn()).has_value());
}

TEST_F(DbTest, ALockAbandonedByAnExceptionIsTakenOverWithAWarning) {
  auto db = open();
  try {
    auto lock = db->lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto lock = db->lock();
  EXPECT_EQ(query_int(lock.conn(), "SELECT 1"), 1);
}

TEST_F(DbTest, OctetLengthCountsStoredBytes) {
  auto db = open();
  auto lock = db->lock();
  EXPECT_EQ(query_int(lock.conn(), "SELECT octet_length('héllo')"), 6);
  EXPECT_EQ(query_int(lock.conn(), "SELECT octet_length(x'0001')"), 2);
  EXPECT_EQ(query_int(lock.conn(), "SELECT octet_length(NULL) IS NULL"), 1);
}

}  // namespace
}  // namespace larkspan::database::testing

namespace larkspan::database::testing {
namespace {

TEST_F(DbTest, EmptyFileIsSetUpLikeANewOne) {
  larkspan::testing::write_file(db_path(), "");
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(query_int(*db, "PRAGMA auto_vacuum;"), 2);
  EXPECT_FALSE(std::filesystem::exists(backups_dir()));
}

}  // namespace
}  // namespace larkspan::database::testing

namespace larkspan::database::testing {
namespace {

TEST_F(DbTest, ReadOnlyConnectionNeitherCreatesNorWrites) {
  EXPECT_FALSE(Connection::open_read_only(db_path()));
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  { auto db = open(); }
  auto ro = Connection::open_read_only(db_path());
  ASSERT_TRUE(ro);
  EXPECT_EQ(query_int(*ro, "SELECT COUNT(*) FROM proxy_config"), 4);
  EXPECT_FALSE(ro->exec("DELETE FROM proxy_config"));
}

}  // namespace
}  // namespace larkspan::database::testing

namespace larkspan::database::testing {
namespace {

namespace fs = std::filesystem;

/// Opens every pipe below `folder` for writing and closes it again, which ends an open() that
/// waits on it for a writer.
void release_waiting_readers(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!fs::is_fifo(entry.symlink_status())) continue;
    const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
}

// Another program's database is handed to the engine only as a regular file whose side files
// are regular too: a pipe (or a link to one, a device, a folder) is an error naming the path at
// once, where the engine would wait for the pipe's writer for good.
TEST_F(DbTest, AnotherProgramsDatabaseIsOpenedOnlyAsARegularFile) {
  const fs::path folder = home.path() / "codex";
  fs::create_directories(folder);
  const auto real_database = [&](const fs::path& path) {
    auto db = Connection::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7);"));
  };
  ASSERT_EQ(::mkfifo((folder / "pipe.sqlite").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder / "elsewhere").c_str(), 0600), 0);
  fs::create_symlink(folder / "elsewhere", folder / "linked.sqlite");
  fs::create_symlink("/dev/zero", folder / "zero.sqlite");
  fs::create_directory(folder / "folder.sqlite");
  real_database(folder / "logged.sqlite");
  ASSERT_EQ(::mkfifo((folder / "logged.sqlite-wal").c_str(), 0600), 0);
  real_database(folder / "journaled.sqlite");
  ASSERT_EQ(::mkfifo((folder / "journaled.sqlite-journal").c_str(), 0600), 0);
  real_database(folder / "good.sqlite");

  const struct {
    const char* name;
    const char* refused;  // the path named in the error; nullptr: it opens
  } cases[] = {
      {"pipe.sqlite", "pipe.sqlite"},
      {"linked.sqlite", "linked.sqlite"},
      {"zero.sqlite", "zero.sqlite"},
      {"folder.sqlite", "folder.sqlite"},
      {"logged.sqlite", "logged.sqlite-wal"},
      {"journaled.sqlite", "journaled.sqlite-journal"},
      {"good.sqlite", nullptr},
  };
  for (const bool writable : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (writable ? " read-write" : " read-only"));
      const fs::path path = folder / c.name;
      auto opening = std::async(std::launch::async, [&] {
        return writable ? Connection::open_existing(path) : Connection::open_read_only(path);
      });
      if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the open waits for a pipe's writer";
        release_waiting_readers(folder);
      }
      auto opened = opening.get();
      if (c.refused == nullptr) {
        ASSERT_TRUE(opened) << opened.error().display();
        EXPECT_EQ(query_int(*opened, "SELECT x FROM t"), 7);
        continue;
      }
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().display().find("not a regular file: " + (folder / c.refused).string()),
                std::string::npos)
          << opened.error().display();
    }
  }
  // Neither kind of open creates a missing file.
  EXPECT_FALSE(Connection::open_existing(folder / "missing.sqlite"));
  EXPECT_FALSE(fs::exists(folder / "missing.sqlite"));
}

}  // namespace
}  // namespace larkspan::database::testing
