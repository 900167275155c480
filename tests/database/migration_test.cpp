// Migrations: older files are backed up and brought to the current version in
// one savepoint; a failing step leaves the version and the changes undone.
#include "database/backup/backup.hpp"
#include "database/schema/schema.hpp"
#include "db_test_support.hpp"

namespace larkspan::database::testing {
namespace {

std::size_t count_backups(const std::filesystem::path& dir) {
  // directory_iterator throws on a missing folder, and the folder may be absent when no backup was
  // made.
  if (!std::filesystem::exists(dir)) return 0;
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (backup::is_backup_file_name(e.path().filename().string())) ++n;
  }
  return n;
}

// A current file turned back into a version-18 file: no thread/turn/project columns.
void make_version_18(Connection& c) {
  // The index goes first because SQLite refuses to drop a column that an index uses. The tests end
  // the block of their Database handle before calling this, so the file is not open twice while
  // its schema changes.
  exec(c,
       "DROP INDEX idx_request_logs_thread; ALTER TABLE proxy_request_logs DROP COLUMN thread_id; "
       "ALTER TABLE proxy_request_logs DROP COLUMN project_dir; ALTER TABLE proxy_request_logs DROP COLUMN "
       "turn_id; "
       "PRAGMA user_version = 18;");
}

TEST_F(DbTest, OlderVersionIsBackedUpAndMigrated) {
  {
    auto db = open();
    exec(*db, "INSERT INTO settings (key, value) VALUES ('keep', 'me')");
  }
  {
    Connection c = raw();
    make_version_18(c);
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(query_int(*db, "PRAGMA user_version;"), 19);
  EXPECT_EQ(query_int(*db,
                      "SELECT COUNT(*) FROM pragma_table_info('proxy_request_logs') WHERE name IN "
                      "('thread_id','project_dir','turn_id')"),
            3);
  EXPECT_EQ(query_text(*db, "SELECT value FROM settings WHERE key='keep'"), "me");
  // The second open() made this backup; creating the new file made none.
  ASSERT_EQ(count_backups(backups_dir()), 1u);
  // The backup is a complete copy at the old version.
  for (const auto& e : std::filesystem::directory_iterator(backups_dir())) {
    // Opening the copy directly does not migrate it, so the version read is the one that was
    // saved.
    auto copy = Connection::open(e.path());
    ASSERT_TRUE(copy);
    EXPECT_EQ(query_int(*copy, "PRAGMA user_version;"), 18);
    EXPECT_EQ(query_text(*copy, "SELECT value FROM settings WHERE key='keep'"), "me");
  }
}

TEST_F(DbTest, FailingMigrationStepUndoesTheWholeRun) {
  { auto db = open(); }
  {
    Connection c = raw();
    make_version_18(c);
    // A table that takes the name of the index the last step creates.
    exec(c, "CREATE TABLE idx_request_logs_thread (x INTEGER)");
  }
  // Called directly because open() would record the expected error as a test failure.
  auto db = open_database_at(db_path());
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message.find("创建用量线程索引失败。"), std::string::npos) << db.error().display();
  // A raw connection shows the file as the failed run left it; open() would try to migrate it
  // again.
  Connection c = raw();
  EXPECT_EQ(query_int(c, "PRAGMA user_version;"), 18);
  EXPECT_EQ(
      query_int(c, "SELECT COUNT(*) FROM pragma_table_info('proxy_request_logs') WHERE name = 'thread_id'"),
      0);
  // The backup is not part of the rollback and stays after the failure.
  EXPECT_EQ(count_backups(backups_dir()), 1u);
}

// A file from before versions were recorded: early single-row proxy settings,
// circuit-breaker table, takeover flags and a provider.
TEST_F(DbTest, UnversionedLegacyFileIsBackedUpAndConverted) {
  {
    // raw() creates the file here, and SQLite gives a new file user_version 0, which marks it as
    // unversioned.
    Connection c = raw();
    exec(c,
         "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, "
         "settings_config TEXT "
         "NOT NULL, website_url TEXT, PRIMARY KEY (id, app_type));"
         "INSERT INTO providers VALUES ('p1', 'claude', 'One', '{\"env\":{}}', NULL);"
         "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);"
         "INSERT INTO settings VALUES ('proxy_takeover_codex', 'true'), ('auto_failover_enabled_claude', "
         "'1'), "
         "('current_profile_id', 'prof');"
         "CREATE TABLE proxy_config (id INTEGER PRIMARY KEY, listen_address TEXT, listen_port INTEGER, "
         "max_retries "
         "INTEGER, enable_logging INTEGER);"
         "INSERT INTO proxy_config VALUES (1, '127.0.0.1', 5555, 2, 0);"
         "CREATE TABLE circuit_breaker_config (id INTEGER PRIMARY KEY, failure_threshold INTEGER, "
         "success_threshold "
         "INTEGER, timeout_seconds INTEGER, error_rate_threshold REAL, min_requests INTEGER);"
         "INSERT INTO circuit_breaker_config VALUES (1, 7, 3, 45, 0.25, 20);");
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(query_int(*db, "PRAGMA user_version;"), 19);
  // One copy before anything changed, one before the rebuild for incremental auto-vacuum.
  EXPECT_EQ(count_backups(backups_dir()), 2u);
  // 2 means incremental. SQLite can switch an existing file from no auto-vacuum just by rebuilding
  // it with VACUUM, hence the second backup.
  EXPECT_EQ(query_int(*db, "PRAGMA auto_vacuum;"), 2);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM proxy_config"), 4);
  // Port 5555 and logging 0 come from the old proxy row, enabled 1 from proxy_takeover_codex, and
  // 7 and 0.25 from the circuit-breaker table. Failover is 0 because that flag was set for Claude
  // alone.
  EXPECT_EQ(query_text(*db,
                       "SELECT listen_port || ',' || enable_logging || ',' || enabled || ',' || "
                       "auto_failover_enabled || ',' || circuit_failure_threshold || ',' || "
                       "circuit_error_rate_threshold FROM proxy_config WHERE app_type='codex'"),
            "5555,0,1,0,7,0.25");
  // Here the two flags are the other way round, and the stored '1' counts as true just as 'true'
  // does for Codex. max_retries is 6 and not the 2 of the old row.
  EXPECT_EQ(query_text(*db,
                       "SELECT enabled || ',' || auto_failover_enabled || ',' || max_retries || ',' || "
                       "streaming_first_byte_timeout FROM proxy_config WHERE app_type='claude'"),
            "0,1,6,45");
  // The flags now live in proxy_config; old keys left behind would be a second source for the same
  // state.
  EXPECT_EQ(query_int(*db,
                      "SELECT COUNT(*) FROM settings WHERE key LIKE 'proxy_takeover_%' OR key LIKE "
                      "'auto_failover_enabled_%'"),
            0);
  EXPECT_EQ(query_text(*db, "SELECT value FROM settings WHERE key='current_profile_id_claude'"), "prof");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name='circuit_breaker_config'"), 0);
  // Columns added to the old table take their defaults, {} and 1.0.
  EXPECT_EQ(
      query_text(*db, "SELECT name || ',' || meta || ',' || cost_multiplier FROM providers WHERE id='p1'"),
      "One,{},1.0");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM model_pricing"), 194);
}

TEST_F(DbTest, MigrationFromVersionFiveRewritesCopilotTemplate) {
  { auto db = open(); }
  {
    Connection c = raw();
    // Just the version number is lowered; the tables keep their current shape. The steps from 5 to
    // 19 therefore have to cope with columns and indexes that already exist.
    exec(c,
         "INSERT INTO providers (id, app_type, name, settings_config, meta) VALUES "
         "('a', 'claude', 'A', '{}', "
         "'{\"usage_script\":{\"template_type\":\"copilot\",\"code\":\"x\"},\"z\":1}'), "
         "('b', 'claude', 'B', '{}', 'not json'), "
         "('c', 'claude', 'C', '{}', '{\"usage_script\":{\"template_type\":\"other\"}}');"
         "PRAGMA user_version = 5;");
  }
  auto db = open();
  ASSERT_TRUE(db);
  // Compared as text: template_type changes, while code, z and the member order stay.
  EXPECT_EQ(query_text(*db, "SELECT meta FROM providers WHERE id='a'"),
            "{\"usage_script\":{\"template_type\":\"github_copilot\",\"code\":\"x\"},\"z\":1}");
  // Meta that is not JSON is left alone and does not stop the migration.
  EXPECT_EQ(query_text(*db, "SELECT meta FROM providers WHERE id='b'"), "not json");
  EXPECT_EQ(query_text(*db, "SELECT meta FROM providers WHERE id='c'"),
            "{\"usage_script\":{\"template_type\":\"other\"}}");
}

TEST_F(DbTest, NegativeVersionIsRefusedAndUndone) {
  { auto db = open(); }
  {
    Connection c = raw();
    exec(c, "PRAGMA user_version = -3;");
  }
  auto db = open_database_at(db_path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "无法升级未知版本的数据。\n当前：-3\n目标：19");
  Connection c = raw();
  EXPECT_EQ(query_int(c, "PRAGMA user_version;"), -3);
}

TEST(SchemaHelpers, IdentifierCheck) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The rule is ASCII letters, digits and underscore, at least one character. å is a letter but
  // not ASCII, and a double quote would end a quoted name in SQL.
  const Case cases[] = {{"providers", true}, {"A_1", true},      {"", false},     {"with space", false},
                        {"a-b", false},      {"quo\"te", false}, {"tåble", false}};
  for (const auto& c : cases) {
    auto r = schema::validate_sql_identifier(c.text, "表名");
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(schema::validate_sql_identifier("", "列名").error().message, "列名 不能为空");
  EXPECT_EQ(schema::validate_sql_identifier("a b", "表名").error().message,
            "表名 只能包含字母、数字和下划线。\n当前值：a b");
}

TEST_F(DbTest, AddColumnHelper) {
  auto db = open();
  auto lock = db->lock();
  auto missing = schema::add_column(lock.conn(), "no_such_table", "x", "TEXT");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "表 no_such_table 不存在，无法添加列 x");
  // There are three outcomes: an error for a missing table, false when the column is there
  // already, true when it was added. NAME counts as there because SQLite ignores case in column
  // names.
  EXPECT_FALSE(schema::add_column(lock.conn(), "providers", "NAME", "TEXT").value());
  EXPECT_TRUE(schema::add_column(lock.conn(), "providers", "extra", "TEXT").value());
  EXPECT_TRUE(schema::has_column(lock.conn(), "providers", "EXTRA").value());
  // has_column ignores case, while column_exists compares the spelling, so EXTRA does not match
  // extra.
  EXPECT_FALSE(schema::column_exists(lock.conn(), "providers", "EXTRA").value());
  EXPECT_FALSE(schema::set_user_version(lock.conn(), -1));
}

TEST(RolloutFile, TellsCodexSessionFiles) {
  const std::filesystem::path home = "/home/u/.codex";
  const std::string name = "rollout-2025-01-02T03-04-05-0123abcd-4567-89ab-cdef-0123456789AB.jsonl";
  struct Case {
    std::string path;
    bool expected;
  };
  // The check works on the path text, so no file need exist. The name must end in a UUID, in
  // either letter case, and a lower-case .jsonl; a time stamp is not required, as the last case
  // shows. Outside the Codex home a folder named exactly sessions is enough, and backslashes
  // separate folders too.
  const Case cases[] = {
      {"/home/u/.codex/sessions/2025/01/02/" + name, true},
      {"/home/u/.codex/archived_sessions/" + name, true},
      {"/elsewhere/sessions/" + name, true},
      {"C:\\Users\\u\\.codex\\sessions\\" + name, true},
      {"/elsewhere/sessions-old/" + name, false},
      {"/home/u/.codex/sessions/" + name.substr(0, name.size() - 5) + "JSONL", false},
      {"/home/u/.codex/sessions/rollout-2025-not-a-uuid-at-all-really-not-one-x.jsonl", false},
      {"/home/u/.codex/sessions/rollout", false},
      {"/home/u/.codex/sessions/rollout-0123abcd-4567-89ab-cdef-0123456789ab.jsonl", true},
  };
  for (const auto& c : cases) EXPECT_EQ(schema::is_codex_rollout_file(c.path, home), c.expected) << c.path;
}

}  // namespace
}  // namespace larkspan::database::testing

namespace larkspan::database::testing {
namespace {

TEST_F(DbTest, MigrationFromVersionFifteenForgetsImportedCodexSessions) {
  { auto db = open(); }
  {
    Connection c = raw();
    // Both log rows have provider p, so data_source alone tells the imported one. In the rollups
    // the provider id _codex_session does.
    exec(
        c,
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, "
        "created_at, data_source) VALUES ('s', 'p', 'codex', 'm', 1, 200, 1, 'codex_session'), "
        "('k', 'p', 'codex', 'm', 1, 200, 1, 'proxy');"
        "INSERT INTO usage_daily_rollups (date, app_type, provider_id, model) VALUES ('2025-01-01', 'codex', "
        "'_codex_session', 'm'), ('2025-01-01', 'codex', 'p', 'm');"
        "PRAGMA user_version = 15;");
  }
  auto db = open();
  ASSERT_TRUE(db);
  // group_concat lists the remaining rows, so a surviving s would show up in the text.
  EXPECT_EQ(query_text(*db, "SELECT group_concat(request_id) FROM proxy_request_logs"), "k");
  EXPECT_EQ(query_text(*db, "SELECT group_concat(provider_id) FROM usage_daily_rollups"), "p");
}

}  // namespace
}  // namespace larkspan::database::testing
