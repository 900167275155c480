// The key/value settings, the proxy configuration and live backups, and the
// provider store.
#include <functional>

#include "base/config/paths.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "database/dao/settings.hpp"
#include "db_test_support.hpp"
#include "support/scoped_env.hpp"

namespace larkspan::database::testing {
namespace {

namespace st = dao::settings;
namespace px = dao::proxy;
namespace pv = dao::providers;

// Two readers with opposite defaults are driven over one table of stored texts. get_setting_flag
// is true for exactly "true" or "1", with no trimming or case folding. get_turn_cost_notify stays
// on unless the text is "0" or "false"; it accepts spaces around "false" but not another case, so
// " false " turns it off and "False" does not.
TEST_F(DbTest, SettingFlagsAndSwitches) {
  auto db = open();
  struct Case {
    std::optional<std::string> stored;
    bool flag;
    bool turn_cost;
  };
  const Case cases[] = {{std::nullopt, false, true}, {"true", true, true},   {"1", true, true},
                        {"TRUE", false, true},       {" true", false, true}, {"yes", false, true},
                        {"False", false, true},      {" 1 ", false, true},   {"0", false, false},
                        {" false ", false, false},   {"false", false, false}};
  for (const auto& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(st::set_setting(*db, "k", *c.stored));
      ASSERT_TRUE(st::set_setting(*db, "turn_cost_notify", *c.stored));
    } else {
      // The absent case runs first, before this test has stored k, so remove_setting has to
      // succeed when there is nothing to remove.
      ASSERT_TRUE(st::remove_setting(*db, "k"));
      ASSERT_TRUE(st::remove_setting(*db, "turn_cost_notify"));
    }
    EXPECT_EQ(st::get_setting_flag(*db, "k").value(), c.flag) << c.stored.value_or("<absent>");
    EXPECT_EQ(st::get_turn_cost_notify(*db).value(), c.turn_cost) << c.stored.value_or("<absent>");
  }
  // The cleared flag does not follow the rule of get_setting_flag: "1" stored under its key still
  // reads as not set.
  ASSERT_TRUE(st::set_setting(*db, "common_config_codex_cleared", "1"));
  EXPECT_FALSE(st::get_common_config_cleared_flag(*db, "codex").value());
}

// delete_setting and clear_global_proxy_url both take an optional text that decides what is left
// behind. A string handed to delete_setting leaves the snippet present with that string, and
// nullopt leaves no snippet. The proxy address is stored trimmed, and one made of spaces alone
// removes the setting.
TEST_F(DbTest, SnippetsAndProxyUrl) {
  auto db = open();
  ASSERT_TRUE(st::delete_setting(*db, "codex", std::string()));
  EXPECT_EQ(st::get_common_config_snippet(*db, "codex").value(), std::optional<std::string>(""));
  ASSERT_TRUE(st::delete_setting(*db, "codex", std::nullopt));
  EXPECT_FALSE(st::get_common_config_snippet(*db, "codex").value());
  ASSERT_TRUE(st::clear_global_proxy_url(*db, std::string("  http://127.0.0.1:7890 ")));
  EXPECT_EQ(st::get_setting(*db, "global_proxy_url").value(),
            std::optional<std::string>("http://127.0.0.1:7890"));
  ASSERT_TRUE(st::clear_global_proxy_url(*db, std::string("   ")));
  EXPECT_FALSE(st::get_setting(*db, "global_proxy_url").value());
}

// Each stored record is JSON read field by field: a missing record or field takes its default, an
// unknown field such as "extra" is ignored, and a value of the wrong type fails the whole read
// with a message that opens with the record's own heading line.
TEST_F(DbTest, StoredRecords) {
  auto db = open();
  EXPECT_EQ(st::get_log_config(*db).value(), (st::LogConfig{true, "info"}));
  ASSERT_TRUE(st::set_setting(*db, "log_config", R"({"level":"debug","extra":1})"));
  EXPECT_EQ(st::get_log_config(*db).value(), (st::LogConfig{true, "debug"}));
  // "null" is valid JSON but not an object, so it counts as an unreadable record and not as a
  // missing one that would give the defaults.
  ASSERT_TRUE(st::set_setting(*db, "log_config", "null"));
  auto bad = st::get_log_config(*db);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("读取记录设置失败。\n")) << bad.error().message;
  // The exact text is compared, so writing must keep this key order and add no spaces.
  ASSERT_TRUE(st::set_log_config(*db, {false, "warn"}));
  EXPECT_EQ(st::get_setting(*db, "log_config").value(),
            std::optional<std::string>(R"({"enabled":false,"level":"warn"})"));

  // An empty object shows the defaults of each field: the optimizer's first switch is off by
  // default while all three of the rectifier's are on.
  ASSERT_TRUE(st::set_setting(*db, "optimizer_config", "{}"));
  EXPECT_EQ(st::get_optimizer_config(*db).value(), (st::OptimizerConfig{false, true, true}));
  // The string "true" is not converted to a boolean; the read fails.
  ASSERT_TRUE(st::set_setting(*db, "optimizer_config", R"({"enabled":"true"})"));
  auto wrong = st::get_optimizer_config(*db);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("读取优化器设置失败。\n"));
  ASSERT_TRUE(st::set_setting(*db, "rectifier_config", "{}"));
  EXPECT_EQ(st::get_rectifier_config(*db).value(), (st::RectifierConfig{true, true, true}));
}

TEST_F(DbTest, GlobalProxyConfigIsLoopbackOnlyAndWrittenToEveryRow) {
  auto db = open();
  // Only a literal loopback address is accepted. "localhost" is refused like an outside address
  // although it usually resolves to loopback.
  for (const char* refused : {"0.0.0.0", "192.168.1.2", "localhost"}) {
    auto r = px::update_global_proxy_config(*db, {true, refused, 16000, true});
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().kind, AppErrorKind::InvalidInput);
  }
  // A refused update must write nothing, so no row may carry the port that came with it.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM proxy_config WHERE listen_port = 16000"), 0);
  // The address is trimmed before it is checked and stored: " ::1 " ends as "::1" in all four
  // counted rows.
  ASSERT_TRUE(px::update_global_proxy_config(*db, {true, " ::1 ", 16000, false}));
  EXPECT_EQ(
      query_int(*db,
                "SELECT COUNT(*) FROM proxy_config WHERE listen_address='::1' AND listen_port=16000 AND "
                "proxy_enabled=1 AND enable_logging=0"),
      4);
  ASSERT_TRUE(px::update_global_proxy_config(*db, {true, "127.0.0.2", 16000, false}));
  EXPECT_EQ(px::get_global_proxy_config(*db)->listen_address, "127.0.0.2");
}

// Reading a missing row also writes one. The first read returns built-in defaults (3 retries, 60
// seconds) and leaves a row with the seed values, so the second read of the same app returns 6
// retries. A caller can't expect two reads in a row to agree when the row was missing.
TEST_F(DbTest, MissingRowsGetDefaultsThenSeedValues) {
  auto db = open();
  exec(*db, "DELETE FROM proxy_config WHERE app_type='claude'");
  auto first = px::get_app_proxy_config(*db, "claude").value();
  EXPECT_EQ(first.max_retries, 3);
  EXPECT_EQ(first.streaming_first_byte_timeout, 60);
  auto second = px::get_app_proxy_config(*db, "claude").value();
  EXPECT_EQ(second.max_retries, 6);
  EXPECT_EQ(second.streaming_idle_timeout, 180);
  EXPECT_DOUBLE_EQ(second.circuit_error_rate_threshold, 0.7);

  // SQLite keeps text that is no number as text even in a numeric column. Only that field falls
  // back, to 120 and not to the seeded 180; max_retries still comes from the row as 6.
  exec(*db, "UPDATE proxy_config SET streaming_idle_timeout = 'unreadable' WHERE app_type='claude'");
  auto server = px::get_proxy_server_config(*db).value();
  EXPECT_EQ(server.streaming_idle_timeout, 120u);
  EXPECT_EQ(server.streaming_first_byte_timeout, 90u);
  EXPECT_EQ(server.max_retries, 6);
  EXPECT_EQ(server.request_timeout, 600u);
}

// Out-of-range numbers must give an error on writing and on reading. Cut to eight bits, 300
// retries would become 44 and 256 would become 0; cut to sixteen bits, port 70000 would become
// 4464, and each would pass for a real setting.
TEST_F(DbTest, NarrowValuesAreRangeCheckedNotWrapped) {
  auto db = open();
  auto cfg = px::get_app_proxy_config(*db, "codex").value();
  cfg.max_retries = 300;
  auto r = px::update_app_proxy_config(*db, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppErrorKind::InvalidInput);
  // Written by SQL, as the update function would refuse the value; this reaches the check made on
  // reading.
  exec(*db, "UPDATE proxy_config SET max_retries = 256 WHERE app_type='claude'");
  EXPECT_FALSE(px::get_proxy_server_config(*db));
  // The retries go back to a valid number in the same statement, so the port is the only reason
  // left for the next read to fail.
  exec(*db, "UPDATE proxy_config SET max_retries = 3, listen_port = 70000");
  EXPECT_FALSE(px::get_global_proxy_config(*db));
  // The retries are valid again, which leaves the negative timeout as the one cause of the
  // refusal.
  cfg.max_retries = 5;
  cfg.streaming_idle_timeout = -1;
  EXPECT_FALSE(px::update_app_proxy_config(*db, cfg));
  cfg.streaming_idle_timeout = 120;
  ASSERT_TRUE(px::update_app_proxy_config(*db, cfg));
  EXPECT_EQ(px::get_app_proxy_config(*db, "codex")->max_retries, 5);
}

TEST_F(DbTest, LiveBackupTimeIsUtcInAnyZone) {
  auto db = open();
  // One zone lies nine hours ahead of UTC and the other ten behind. A local time stored by mistake
  // would be hours off in either direction, far outside the 120 seconds allowed below.
  for (const char* zone : {"Asia/Tokyo", "Pacific/Honolulu"}) {
    larkspan::testing::ScopedTimeZone local(zone);
    ASSERT_TRUE(px::save_live_backup(*db, "codex", R"({"config":"x"})"));
    const std::string at = px::get_live_backup(*db, "codex").value()->backed_up_at;
    std::tm fields{};
    // strptime stops where the format ends and returns a pointer to the rest, so a fraction or
    // zone mark after the seconds does not fail it. That is why the final Z is checked separately.
    ASSERT_TRUE(::strptime(at.c_str(), "%Y-%m-%dT%H:%M:%S", &fields)) << at;
    EXPECT_TRUE(at.ends_with("Z")) << at;
    // timegm reads the fields as UTC. mktime would apply the zone set above and hide the very
    // error looked for.
    const auto written = std::chrono::system_clock::from_time_t(::timegm(&fields));
    const auto off = std::chrono::system_clock::now() - written;
    EXPECT_LT(std::chrono::abs(std::chrono::duration_cast<std::chrono::seconds>(off)).count(), 120)
        << zone << " " << at;
  }
}

// save_live_backup rewrites a Codex snapshot before storing it: "config" and "configExisted" are
// kept, anything else such as "auth" is dropped, and a missing "configExisted" becomes true.
TEST_F(DbTest, CodexLiveBackupKeepsOnlyConfigText) {
  auto db = open();
  EXPECT_FALSE(px::count_live_backups(*db).value());
  ASSERT_TRUE(
      px::save_live_backup(*db, "codex", R"({"config":"model = 1","configExisted":false,"auth":{"k":"s"}})"));
  EXPECT_EQ(px::get_live_backup(*db, "codex").value()->original_config,
            R"({"config":"model = 1","configExisted":false})");
  ASSERT_TRUE(px::save_live_backup(*db, "codex", R"({"config":"x"})"));
  EXPECT_EQ(px::get_live_backup(*db, "codex").value()->original_config,
            R"({"config":"x","configExisted":true})");
  // A "config" that is not text and a snapshot that is not JSON are both refused, and the backup
  // stored before them has to survive the failed saves.
  EXPECT_FALSE(px::save_live_backup(*db, "codex", R"({"config":5})"));
  EXPECT_FALSE(px::save_live_backup(*db, "codex", "not json"));
  EXPECT_EQ(px::get_live_backup(*db, "codex").value()->original_config,
            R"({"config":"x","configExisted":true})");
  EXPECT_TRUE(px::count_live_backups(*db).value());
  ASSERT_TRUE(px::delete_all_live_backups(*db));
  EXPECT_FALSE(px::count_live_backups(*db).value());
}

// The mark of a save or switch under way belongs to the backup beside it: it comes with it, goes
// when the backup goes (a later backup starts unmarked), and a mark an earlier build kept in the
// backup's own row is read the same after the upgrade.
TEST_F(DbTest, ASwitchMarkGoesWithItsBackup) {
  {
    // The block closes the database at its end, so that the open after it runs the upgrade on the
    // tables as the last exec left them.
    auto db = open();
    const px::SwitchStart start{R"({"config":"a"})", "provider-a"};
    // Marking without a backup succeeds but stores no row, so a caller gets no error to tell it
    // that nothing was marked.
    ASSERT_TRUE(px::mark_codex_switch_under_way(*db, start));
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM proxy_live_backup_switch"), 0) << "no backup, no mark";
    ASSERT_TRUE(px::save_live_backup(*db, "codex", R"({"config":"a"})"));
    ASSERT_TRUE(px::mark_codex_switch_under_way(*db, start));
    // Saving over an existing backup keeps its mark and the start it was made with: the backup now
    // holds "b", the mark still "a".
    ASSERT_TRUE(px::save_live_backup(*db, "codex", R"({"config":"b"})"));
    auto row = px::get_live_backup(*db, "codex").value();
    ASSERT_TRUE(row && row->switch_under_way && row->switch_start);
    EXPECT_EQ(row->switch_start->backup_snapshot, start.backup_snapshot);
    EXPECT_EQ(row->switch_start->provider_state, "provider-a");
    ASSERT_TRUE(px::mark_codex_switch_under_way(*db, false));
    EXPECT_FALSE(px::get_live_backup(*db, "codex").value()->switch_under_way);
    // Both ways of ending a backup must take the mark along. save_live_backup keeps a mark it
    // finds, so one left behind would attach itself to the next backup.
    for (const auto& end : {px::delete_live_backup, px::end_takeover_record}) {
      ASSERT_TRUE(px::mark_codex_switch_under_way(*db, true));
      ASSERT_TRUE(end(*db, "codex"));
      ASSERT_TRUE(px::save_live_backup(*db, "codex", R"({"config":"c"})"));
      EXPECT_FALSE(px::get_live_backup(*db, "codex").value()->switch_under_way);
    }
    ASSERT_TRUE(px::mark_codex_switch_under_way(*db, true));
    // Unlike save_live_backup, start_live_backup begins a new record even when a backup is already
    // there, so the mark just set is gone.
    ASSERT_TRUE(px::start_live_backup(*db, "codex", R"({"config":"d"})"));
    EXPECT_FALSE(px::get_live_backup(*db, "codex").value()->switch_under_way);
    // As an earlier build left it: the mark in the backup's row.
    exec(*db,
         "DROP TABLE proxy_live_backup_switch; ALTER TABLE proxy_live_backup ADD COLUMN switch_under_way "
         "INTEGER NOT NULL DEFAULT 0; ALTER TABLE proxy_live_backup ADD COLUMN switch_from_backup TEXT; "
         "ALTER TABLE proxy_live_backup ADD COLUMN switch_from_provider TEXT; UPDATE proxy_live_backup SET "
         "switch_under_way = 1, switch_from_backup = 'before', switch_from_provider = 'provider-b'");
  }
  auto db = open();
  auto row = px::get_live_backup(*db, "codex").value();
  ASSERT_TRUE(row && row->switch_under_way && row->switch_start);
  EXPECT_EQ(row->switch_start->backup_snapshot, "before");
  EXPECT_EQ(row->switch_start->provider_state, "provider-b");
  ASSERT_TRUE(px::mark_codex_switch_under_way(*db, false));
  // The database is closed and opened once more because the upgrade runs at opening: if the old
  // columns were still there, it would bring back the mark that was just cleared.
  db.reset();
  db = open();
  EXPECT_FALSE(px::get_live_backup(*db, "codex").value()->switch_under_way) << "the moved mark came back";
}

// A save under way puts the backup back from its mark's copy, inside the database: the mark is
// told to hold the backup's snapshot only while the two are the same, the put-back takes the
// mark's snapshot alone (the record of the writes stays), and without a snapshot in a mark the
// backup stays as it is.
TEST_F(DbTest, TheBackupGoesBackToTheSnapshotItsSwitchMarkHolds) {
  // Both texts are already in the stored form, with "configExisted" present, so they can be
  // compared with the row character by character.
  const std::string at_start = R"({"config":"a = 1\n","configExisted":true})";
  const std::string rebuilt = R"({"config":"a = 2\n","configExisted":true})";
  // from_mark is the answer expected from codex_switch_start_is_backup right after marking;
  // put_back is the backup expected after the put-back.
  const struct {
    const char* label;
    std::function<void(Database&)> mark;
    bool from_mark;
    std::optional<std::string> put_back;  // none: the backup stays as rebuilt
  } cases[] = {
      {"marked from the stored backup",
       [](Database& db) { ASSERT_TRUE(px::mark_codex_switch_under_way_from_stored(db, "provider-a")); }, true,
       at_start},
      {"marked with no start", [](Database& db) { ASSERT_TRUE(px::mark_codex_switch_under_way(db, true)); },
       false, std::nullopt},
      {"marked with another start",
       [](Database& db) {
         // This start differs from the backup, so the check says no, yet the put-back still uses
         // it. It is copied as it stands: no "configExisted" is added, as a save would do.
         ASSERT_TRUE(px::mark_codex_switch_under_way(db, px::SwitchStart{R"({"config":"x"})", "p"}));
       },
       false, R"({"config":"x"})"},
      {"not marked", [](Database&) {}, false, std::nullopt},
  };
  auto db = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh start in each round drops the mark and backup of the round before, so the cases can
    // share one database.
    ASSERT_TRUE(px::start_live_backup(*db, "codex", at_start));
    c.mark(*db);
    EXPECT_EQ(px::codex_switch_start_is_backup(*db).value(), c.from_mark);
    // The save changes the backup but not the mark, so from here the two differ in every case,
    // including the one marked from the stored backup.
    ASSERT_TRUE(px::save_live_backup(*db, "codex", rebuilt));
    // The callback edits the record in place and returns which texts it changed; last_written is
    // flagged here so that it gets stored.
    ASSERT_TRUE(px::edit_codex_write_record(*db, [](px::CodexWriteRecord& row) {
      row.last_written = "written";
      return AppResult<px::CodexWriteRecordChange>(px::CodexWriteRecordChange{.last_written = true});
    }));
    EXPECT_FALSE(px::codex_switch_start_is_backup(*db).value()) << "the backup changed since the mark";
    // This succeeds in the cases without a snapshot too; having nothing to put back is no error.
    ASSERT_TRUE(px::put_back_codex_backup_from_switch_start(*db));
    const auto row = px::get_live_backup(*db, "codex").value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->original_config, c.put_back.value_or(rebuilt));
    EXPECT_EQ(row->last_written, std::optional<std::string>("written"));
    ASSERT_TRUE(px::mark_codex_switch_under_way(*db, false));
  }
}

// The backup's texts near the size limit are megabytes each. Each is a row of its own: an edit of
// one writes that text's pages only, an edit or a save that changes nothing writes no page. (A
// text that keeps its length is overwritten in place, page by page, whatever the layout: the
// texts here change length, as the program's do.) The write-ahead log counts the pages written.
TEST_F(DbTest, EachBackupTextIsWrittenOnItsOwn) {
  auto db = open();
  constexpr std::size_t kTextBytes = 1 << 20;
  // The extra length lets a step change a text's size, so that its pages are written anew and not
  // overwritten in place.
  const auto text = [](char c, std::size_t more = 0) { return std::string(kTextBytes + more, c); };
  const auto snapshot = [&](char c, std::size_t more = 0) {
    return R"({"config":")" + text(c, more) + R"(","configExisted":true})";
  };
  // Runs an edit and derives the change flags by comparing the record with a copy taken before it,
  // so an edit that alters nothing reports nothing to store. A failed ASSERT in here leaves only
  // this lambda, not the test.
  const auto edit_record = [&](const std::function<void(px::CodexWriteRecord&)>& change) {
    ASSERT_TRUE(px::edit_codex_write_record(
        *db, [&](px::CodexWriteRecord& row) -> AppResult<px::CodexWriteRecordChange> {
          const px::CodexWriteRecord before = row;
          change(row);
          return px::CodexWriteRecordChange{.backup = row.backup_config != before.backup_config ||
                                                      row.config_existed != before.config_existed,
                                            .last_written = row.last_written != before.last_written,
                                            .write_replaced = row.write_replaced != before.write_replaced};
        }));
  };
  ASSERT_TRUE(px::start_live_backup(*db, "codex", snapshot('a')));
  // All three texts are made about one mebibyte long, so writing one that did not change would
  // show clearly in the page count.
  edit_record([&](px::CodexWriteRecord& r) {
    r.last_written = text('b');
    r.write_replaced = text('a');
  });
  // Pages needed for one text: with 4096-byte pages, for example, 1048576 / 4096 = 256. The limit
  // of two and a half texts is then 640, while writing all three texts would take at least 768.
  const std::int64_t text_pages = static_cast<std::int64_t>(kTextBytes) / query_int(*db, "PRAGMA page_size");
  // Counts the pages a step adds to the write-ahead log: empty the log, run the step, then ask how
  // many frames the log holds. A page written by two transactions counts twice.
  const auto pages_written = [&](const std::function<void()>& step) -> std::int64_t {
    {
      // This block gives back the statement and the lock before the step uses the database. Column
      // 0 of the checkpoint's row is its busy flag; if it is not 0, frames from earlier work could
      // remain and be counted with the step's.
      auto lock = db->lock();
      auto emptied = lock->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      EXPECT_TRUE(emptied && emptied->step().value_or(false));
      EXPECT_EQ(emptied->column_int(0).value_or(-1), 0) << "the log was not emptied";
    }
    step();
    auto lock = db->lock();
    // Used for its report: column 1 is the number of frames in the log. SQLite gives -1 there when
    // the database is not in write-ahead mode, which the lower bound in the loop below catches.
    auto log = lock->prepare("PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_TRUE(log && log->step().value_or(false));
    return log->column_int(1).value_or(-1);
  };
  struct Case {
    const char* step;
    std::function<void()> run;
    std::int64_t at_most;
  };
  // The order matters: the last case saves the snapshot that the second one left ('d' with 5000
  // more bytes), and only then is it a save without a change.
  const Case cases[] = {
      {"the program's last write",
       [&] { edit_record([&](px::CodexWriteRecord& r) { r.last_written = text('c', 3000); }); },
       2 * text_pages + text_pages / 2},
      {"the backup's text",
       [&] { edit_record([&](px::CodexWriteRecord& r) { r.backup_config = text('d', 5000); }); },
       2 * text_pages + text_pages / 2},
      {"an edit that changes nothing", [&] { edit_record([](px::CodexWriteRecord&) {}); }, 0},
      {"the snapshot saved as it is",
       [&] { ASSERT_TRUE(px::save_live_backup(*db, "codex", snapshot('d', 5000))); }, 0},
  };
  for (const auto& c : cases) {
    const std::int64_t written = pages_written(c.run);
    EXPECT_GE(written, 0) << c.step;

    EXPECT_LE(written, c.at_most) << c.step << ": " << written << " pages, one text is " << text_pages;
  }
  auto row = px::get_live_backup(*db, "codex").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->original_config, snapshot('d', 5000));
  EXPECT_EQ(row->last_written, std::optional<std::string>(text('c', 3000)));
  EXPECT_EQ(row->write_replaced, std::optional<std::string>(text('a')));
}

// A write over the program's own text (the one it last wrote, or the one that write replaced) is
// noted by the database alone: the record ends as the whole record's edit leaves it, the backup's
// text is lent decoded only where asked for, and a write over a text of the user's, or over a
// snapshot that does not read, is left to the whole record's edit with nothing changed.
TEST_F(DbTest, AWriteOverTheProgramsOwnTextIsNotedWithoutTheRecordReadOut) {
  const std::string users = "a = \"\u00e9\\\"\"\r\nb = 1";  // escapes, no final line feed
  // The same text as JSON. In this raw string the accent is the six characters of a JSON escape,
  // so what is lent equals the user's text only if it was decoded and not cut out of the snapshot.
  const std::string snapshot = R"({"config":"a = \"\u00e9\\\"\"\r\nb = 1","configExisted":true})";
  struct Case {
    const char* label;
    std::string stored;  // the backup's snapshot
    bool recorded;
    std::string before;
    std::string written;
    bool backup_asked;
    bool noted;
    std::optional<std::string> last_written;
    std::optional<std::string> write_replaced;
  };
  // Before each call the record holds "L" as last written and "R" as replaced. A noted write moves
  // before into write_replaced and written into last_written: over "L" with "N" gives N and L,
  // over "R" gives N and R. With no last write recorded the call reports true but changes nothing.
  const Case cases[] = {
      {"over the last write's text", snapshot, true, "L", "N", false, true, "N", "L"},
      {"over the text the last write replaced", snapshot, true, "R", "N", true, true, "N", "R"},
      {"the same text again", snapshot, true, "L", "L", true, true, "L", "L"},
      {"over a text of the user's", snapshot, true, "U", "N", true, false, "L", "R"},
      {"over a snapshot that does not read", "not a snapshot", true, "L", "N", false, false, "L", "R"},
      {"over a snapshot without its text", R"({"config":1})", true, "R", "N", true, false, "L", "R"},
      {"without a record", snapshot, false, "L", "N", true, true, std::nullopt, "R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto db = open();
    ASSERT_TRUE(px::start_live_backup(*db, "codex", snapshot));
    ASSERT_TRUE(px::edit_codex_write_record(*db, [](px::CodexWriteRecord& row) {
      row.last_written = "L";
      row.write_replaced = "R";
      return AppResult<px::CodexWriteRecordChange>(
          px::CodexWriteRecordChange{.last_written = true, .write_replaced = true});
    }));
    {
      // The snapshot is set by SQL because save_live_backup would refuse the unreadable ones.
      auto lock = db->lock();
      auto set = lock->prepare("UPDATE proxy_live_backup SET original_config = ?1 WHERE app_type = 'codex'");
      ASSERT_TRUE(set && set->bind_all_borrowed(c.stored) && set->run());
      if (!c.recorded) {
        // Only the last write's row goes. The "R" row stays, which is why that case still expects
        // write_replaced to be "R".
        ASSERT_TRUE(lock->exec("DELETE FROM proxy_live_backup_text WHERE role = 'last_written'"));
      }
    }
    std::optional<std::string> lent;
    // The callback supplies the text to record and is called only when there is something to
    // record. It returns a view, so the string behind it must outlive the callback; c.written
    // does.
    auto noted =
        px::note_codex_write_over_own_text(*db, c.before, c.backup_asked, [&](std::string_view backup) {
          lent = std::string(backup);
          return std::string_view(c.written);
        });
    // Declining is a successful result that holds false, so a caller must look at the value as
    // well as at the error.
    ASSERT_TRUE(noted) << noted.error().display();
    EXPECT_EQ(*noted, c.noted);
    if (c.noted && c.recorded) {
      // When the backup was not asked for, the callback still runs but receives an empty view.
      EXPECT_EQ(lent, std::optional<std::string>(c.backup_asked ? users : std::string()));
    } else {
      EXPECT_EQ(lent, std::nullopt) << "the text to record was asked for";
    }
    const auto row = px::get_live_backup(*db, "codex").value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->original_config, c.stored);
    EXPECT_EQ(row->last_written, c.last_written);
    EXPECT_EQ(row->write_replaced, c.write_replaced);
  }
}

// A record an earlier build kept in the backup's own row reads the same after the upgrade (none
// where that build had none), over what a later build left beside it before going back to the
// earlier one; it then goes with its backup.
TEST_F(DbTest, ARecordInAnEarlierBuildsBackupRowMovesToRowsOfItsOwn) {
  {
    auto db = open();
    // This leaves "a = 0" in the newer layout. The reads below expect "a = 1", so the text in the
    // older row has to win.
    ASSERT_TRUE(px::start_live_backup(*db, "codex", R"({"config":"a = 0\n"})"));
    exec(*db,
         "ALTER TABLE proxy_live_backup ADD COLUMN last_written TEXT; ALTER TABLE proxy_live_backup ADD "
         "COLUMN write_replaced TEXT; UPDATE proxy_live_backup SET original_config = "
         "'{\"config\":\"a = 1\\n\",\"configExisted\":true}', backed_up_at = 'then', last_written = 'a = "
         "2\n', write_replaced = 'a = 1\n'; INSERT INTO proxy_live_backup VALUES ('claude', 'other', 'then', "
         "NULL, NULL)");
  }
  // The first opening moves the record; the second has to find nothing left to move and give the
  // same values again.
  for (int opening = 0; opening < 2; ++opening) {
    auto db = open();
    auto codex = px::get_live_backup(*db, "codex").value();
    ASSERT_TRUE(codex) << "opening " << opening;
    EXPECT_EQ(codex->original_config, R"({"config":"a = 1\n","configExisted":true})");
    EXPECT_EQ(codex->backed_up_at, "then");
    EXPECT_EQ(codex->last_written, std::optional<std::string>("a = 2\n"));
    EXPECT_EQ(codex->write_replaced, std::optional<std::string>("a = 1\n"));
    auto claude = px::get_live_backup(*db, "claude").value();
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->original_config, "other");
    // The NULLs in the older columns must come back as no record, not as empty texts.
    EXPECT_FALSE(claude->last_written);
    EXPECT_EQ(query_int(*db,
                        "SELECT COUNT(*) FROM pragma_table_info('proxy_live_backup') WHERE name IN "
                        "('last_written', 'write_replaced')"),
              0);
  }
  auto db = open();
  ASSERT_TRUE(px::delete_live_backup(*db, "codex"));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM proxy_live_backup_text"), 0);
}

// The backup holds Codex's configuration (with any key in it) in clear while taken over; once
// deleted, no copy is left in the database file's free pages or in the write-ahead log.
TEST_F(DbTest, DeletedCodexBackupLeavesNoCopyOnDisk) {
  const std::string marker = "sk-wipe-me-7f3a9c21";
  const std::string snapshot =
      R"({"config":"experimental_bearer_token = \")" + marker + R"(\"\n","configExisted":true})";
  // Each way of deleting gets its own round, since wiping is needed in both: a plain SQLite DELETE
  // may leave the old bytes in freed pages.
  for (const bool delete_all : {false, true}) {
    auto db = open();
    ASSERT_TRUE(px::save_live_backup(*db, "codex", snapshot));
    ASSERT_TRUE(delete_all ? px::delete_all_live_backups(*db) : px::delete_live_backup(*db, "codex"));
    // The files are read while the database is still open. Closing the last connection normally
    // removes the write-ahead log, and a copy left there would then go unseen.
    for (const char* suffix : {"", "-wal"}) {
      const auto bytes = larkspan::testing::read_file(config::path_with_suffix(db_path(), suffix));
      EXPECT_EQ(bytes.find(marker), std::string::npos)
          << "lk-dev.db" << suffix << " delete_all=" << delete_all;
    }
  }
}

// The rows are inserted by SQL to get round the check made on saving. Opening drops the Codex row
// that does not read as a snapshot and leaves the other app's row, though its text is no JSON
// either.
TEST_F(DbTest, UnreadableStoredCodexSnapshotIsDeletedAtOpening) {
  {
    auto db = open();
    exec(*db,
         "INSERT INTO proxy_live_backup (app_type, original_config, backed_up_at) VALUES ('codex', 'broken', "
         "'now'), ('claude', 'other', 'now')");
  }
  auto db = open();
  EXPECT_FALSE(px::get_live_backup(*db, "codex").value());
  EXPECT_TRUE(px::get_live_backup(*db, "claude").value());
}

// Both checks return the trimmed text, not a number, so " 1.5 " becomes "1.5". Zero is a valid
// multiplier. A negative one shares its code with text that is no number and is told apart by the
// message. Pricing modes are case-sensitive.
TEST(ProxyChecks, MultiplierAndPricingMode) {
  EXPECT_EQ(px::validate_cost_multiplier(" 1.5 ").value(), "1.5");
  EXPECT_EQ(px::validate_cost_multiplier("0").value(), "0");
  EXPECT_EQ(px::validate_cost_multiplier("   ").error().code, "error.multiplierEmpty");
  auto negative = px::validate_cost_multiplier("-1");
  EXPECT_EQ(negative.error().code, "error.invalidMultiplier");
  EXPECT_EQ(negative.error().message, "无效倍率: -1 - 倍率不能为负数");
  EXPECT_EQ(px::validate_cost_multiplier("abc").error().code, "error.invalidMultiplier");
  EXPECT_EQ(px::validate_pricing_mode(" response ").value(), "response");
  EXPECT_FALSE(px::validate_pricing_mode("Response"));
  EXPECT_EQ(px::validate_pricing_mode("").error().code, "error.invalidPricingMode");
}

// Builds a provider with a nested settings value that can be searched for in the stored file. It
// sets neither meta nor the failover flag, so what a test reads for those comes from the store or
// from the test itself.
app_config::Provider make_provider(std::string id, std::optional<std::uint64_t> sort,
                                   std::optional<std::int64_t> created) {
  app_config::Provider p;
  p.id = std::move(id);
  p.name = "Name " + p.id;
  p.settings_config = boost::json::object{{"env", boost::json::object{{"KEY", "secret-value"}}}};
  p.sort_index = sort;
  p.created_at = created;
  return p;
}

// Providers with a sort index come first, in its order, and those without one follow. "n2" is
// saved before "n1" but listed after it, so the order does not come from the order of saving.
TEST_F(DbTest, ProvidersListInSortOrderAndKeepFlagsOnSave) {
  auto db = open();
  ASSERT_TRUE(pv::save_provider(*db, "claude", make_provider("b", 2, 10)));
  ASSERT_TRUE(pv::save_provider(*db, "claude", make_provider("n2", std::nullopt, 5)));
  ASSERT_TRUE(pv::save_provider(*db, "claude", make_provider("n1", std::nullopt, std::nullopt)));
  auto queued = make_provider("a", 1, 20);
  queued.in_failover_queue = true;
  ASSERT_TRUE(pv::save_provider(*db, "claude", queued));

  auto all = pv::get_all_providers(*db, "claude").value();
  std::vector<std::string> order;
  for (const auto& [id, p] : all) {
    order.push_back(id);
    EXPECT_EQ(p.id, id);
    // A meta is present on every provider read, though none was set before saving.
    ASSERT_TRUE(p.meta);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "n1", "n2"}));

  // Credentials never sit in clear in the file.
  EXPECT_EQ(
      query_int(*db,
                "SELECT COUNT(*) FROM providers WHERE settings_config LIKE '%secret-value%' OR meta = '{}'"),
      0);
  // The settings come back whole, so what is kept out of clear text must be stored in a form that
  // can be read back.
  EXPECT_EQ(all.get("a")->settings_config, make_provider("a", 1, 20).settings_config);

  ASSERT_TRUE(pv::set_current_provider(*db, "claude", "a"));
  // Saving over a provider replaces its own fields but not its place in the store: the index
  // becomes 7 and the missing creation time replaces 20, while the current mark and the failover
  // flag keep their stored values even though false was passed.
  auto again = make_provider("a", 7, std::nullopt);
  again.in_failover_queue = false;
  ASSERT_TRUE(pv::save_provider(*db, "claude", again));
  EXPECT_EQ(pv::get_current_provider_id(*db, "claude").value(), std::optional<std::string>("a"));
  auto reread = pv::get_provider_by_id(*db, "a", "claude").value();
  ASSERT_TRUE(reread);
  EXPECT_TRUE(reread->in_failover_queue);
  EXPECT_EQ(reread->sort_index, std::optional<std::uint64_t>(7));
  EXPECT_FALSE(reread->created_at);

  auto queue = dao::providers::get_failover_queue(*db, "claude").value();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].id, "a");
  // Membership of the queue is changed by its own function, as a save of an existing provider
  // leaves the flag alone.
  ASSERT_TRUE(dao::providers::add_to_failover_queue(*db, "claude", "n1"));
  EXPECT_EQ(dao::providers::get_failover_queue(*db, "claude")->size(), 2u);
}

TEST_F(DbTest, UnknownCurrentProviderFailsAndKeepsThePreviousOne) {
  auto db = open();
  ASSERT_TRUE(pv::save_provider(*db, "claude", make_provider("a", 1, 1)));
  ASSERT_TRUE(pv::set_current_provider(*db, "claude", "a"));
  // The unknown id must be noticed without losing the old mark, or a failed switch would leave the
  // app with no current provider.
  EXPECT_FALSE(pv::set_current_provider(*db, "claude", "nope"));
  EXPECT_EQ(pv::get_current_provider_id(*db, "claude").value(), std::optional<std::string>("a"));
}

// Unreadable JSON does not hide a provider: the settings read as null, and a meta with a field of
// the wrong type reads as a default one.
TEST_F(DbTest, UnreadableStoredColumnsReadAsNullAndEmpty) {
  auto db = open();
  exec(*db,
       "INSERT INTO providers (id, app_type, name, settings_config, meta) VALUES ('x', 'claude', 'X', 'not "
       "json', '{\"costMultiplier\":5}')");
  auto p = pv::get_provider_by_id(*db, "x", "claude").value();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->settings_config.is_null());
  EXPECT_EQ(p->meta, app_config::ProviderMeta{});
  // A number out of range is stricter than bad JSON: -1 does not fit the unsigned index, and one
  // such row fails the whole list. The failover flag is set so that the queue query meets the row
  // too.
  exec(*db, "UPDATE providers SET sort_index = -1, in_failover_queue = 1 WHERE id = 'x'");
  EXPECT_FALSE(pv::get_all_providers(*db, "claude"));
  EXPECT_FALSE(dao::providers::get_failover_queue(*db, "claude"));
}

// For Codex the "auth" object and the bearer token line inside the configuration text are dropped,
// while the other lines stay. This happens on saving and again at opening, for rows that did not
// pass through save_provider.
TEST_F(DbTest, CodexProviderSettingsAreCleanedWhenSavedAndAtOpening) {
  {
    auto db = open();
    auto p = make_provider("c", 1, 1);
    p.settings_config =
        boost::json::object{{"auth", boost::json::object{{"OPENAI_API_KEY", "sk-secret"}}},
                            {"config", "model = \"x\"\nexperimental_bearer_token = \"sk-secret\"\n"}};
    ASSERT_TRUE(pv::save_provider(*db, "codex", p));
    auto back = pv::get_provider_by_id(*db, "c", "codex").value();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->settings_config,
              (boost::json::value(boost::json::object{{"config", "model = \"x\"\n"}})));
    // Inserted by SQL to bypass the cleaning done on saving, so that only the next opening can
    // clean it.
    exec(*db,
         "INSERT INTO providers (id, app_type, name, settings_config) VALUES ('old', 'codex', 'Old', "
         "'{\"auth\":{\"k\":\"v\"},\"config\":\"a = 1\\n\"}')");
  }
  auto db = open();
  auto old = pv::get_provider_by_id(*db, "old", "codex").value();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->settings_config, (boost::json::value(boost::json::object{{"config", "a = 1\n"}})));
  // Looks at the column itself, because the read above could not tell a row cleaned at opening
  // from one cleaned only while being read.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM providers WHERE settings_config LIKE '%auth%'"), 0);
}

}  // namespace
}  // namespace larkspan::database::testing
