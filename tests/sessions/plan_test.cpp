// The clean-up plan: the thirteen groups and their rules, session items built from
// rollout names and Codex's thread rows, the other groups' file rules, and the
// running check's name rules.
#include "sessions/cleanup/plan.hpp"

#include <sys/socket.h>

#include "sessions/cleanup/codex_running.hpp"
#include "sessions/cleanup/disk_walk.hpp"
#include "sessions/cleanup/session_items.hpp"
#include "sessions/cleanup/thread_rows.hpp"
#include "sessions/cleanup_fixture.hpp"

namespace larkspan::sessions::cleanup::testing {
namespace {

using Clock = std::chrono::system_clock;

// Adds nothing to CleanupHome; it only gives these tests their suite name. The folders and the
// helpers used below, such as scan, rollout and state_database, come from that base.
class CleanupPlan : public CleanupHome {};

// No item exists here, so the fixed part of the plan can be compared whole: the order of the
// top-level keys, the order of the groups and the rule values of each group, with zero totals and
// an empty item list.
TEST_F(CleanupPlan, AnEmptyHomeStillHasTheThirteenGroupsWithTheirRules) {
  const auto plan = scan();
  // One row holds the expected fixed values of one group. The numeric totals and the item list are
  // not in the row because they are the same for every group in an empty home.
  struct Rule {
    const char* id;
    const char* owner;
    const char* action;
    bool stopped;
    bool exportable;
  };
  // The row order is part of the check, since row i is compared with group i. Moving a group also
  // affects AStaleTemporaryFileIsOneMoreThanADayOld, which reaches codexStaleTemp by its index 7.
  const std::vector<Rule> rules{
      {"larkspanDbBackups", "larkspan", "deleteFiles", false, true},
      {"larkspanBackupOther", "larkspan", "deleteFiles", false, true},
      {"larkspanLogs", "larkspan", "deleteFiles", false, true},
      {"larkspanDatabase", "larkspan", "none", false, false},
      {"codexSessions", "codex", "deleteSession", false, true},
      {"codexArchivedSessions", "codex", "deleteSession", false, true},
      {"codexSessionConflicts", "larkspan", "deleteFiles", false, true},
      {"codexStaleTemp", "codex", "deleteFiles", false, false},
      {"codexLogDb", "codex", "vacuum", true, false},
      {"codexLegacyLogDb", "codex", "deleteFiles", true, false},
      {"codexThreadHistory", "codex", "none", false, false},
      {"codexState", "codex", "none", false, false},
      {"codexCaches", "codex", "none", false, false},
  };
  // Collecting the keys in iteration order makes a moved, missing or additional top-level key
  // fail, which separate lookups by name would not show.
  std::vector<std::string> keys;
  for (const auto& member : plan) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "codexHome", "larkspanHome", "codexRunning",
                                            "codexBinary", "codexVersion", "groups"}));
  EXPECT_EQ(plan.at("codexHome").as_string(), codex().string());
  EXPECT_EQ(plan.at("larkspanHome").as_string(), data().string());
  EXPECT_TRUE(plan.at("generatedAt").as_string().ends_with("+00:00"));
  const auto& groups = plan.at("groups").as_array();
  // Must stop the test on a mismatch, because the loop below reads one group for each rule and
  // would run past a shorter array.
  ASSERT_EQ(groups.size(), rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& g = groups[i].as_object();
    // Both sides are compared as text on purpose: equality of two Boost.JSON objects ignores the
    // order of members, while the serialized form also fixes that order and rejects extra members.
    EXPECT_EQ(json::serialize(g), json::serialize(json::object{{"id", rules[i].id},
                                                               {"owner", rules[i].owner},
                                                               {"action", rules[i].action},
                                                               {"requiresCodexStopped", rules[i].stopped},
                                                               {"exportable", rules[i].exportable},
                                                               {"bytes", 0},
                                                               {"reclaimableBytes", 0},
                                                               {"items", json::array{}}}));
  }
}

TEST_F(CleanupPlan, ScanNamesTheCodexToolOnThePath) {
  const fs::path codex_tool = fake_codex();
  const auto plan = scan();
  EXPECT_EQ(plan.at("codexBinary"), json::value(codex_tool.string()));
  EXPECT_EQ(plan.at("codexVersion"), json::value("999.0.0"));
}

// Follows three threads through the session groups. The fork links run from A to B and from B to
// C, while C's file is archived, so A's list of descendants has to cross both a generation and a
// group.
TEST_F(CleanupPlan, SessionsAreOneItemPerThreadWithTitleMonthAndForks) {
  const auto long_ago = 1'700'000'000;  // 2023-11-14
  // The first list holds the thread rows (id, title, first message, time), the second the pairs of
  // parent and fork. The titles cover three label sources: text that needs squeezing, a blank
  // title with a usable message, and no text at all.
  state_database(
      {{std::string(kThreadA), "  Fix   the\n build ", "ignored", long_ago},
       {std::string(kThreadB), "   ", "Second\tone", long_ago},
       {std::string(kThreadC), std::nullopt, std::nullopt, long_ago}},
      {{std::string(kThreadA), std::string(kThreadB)}, {std::string(kThreadB), std::string(kThreadC)}});
  // Thread A gets two rollout files of 4 and 6 bytes. They must become one item of 10 bytes, whose
  // path is this file, the one with the earlier start time in its name.
  const auto first = rollout("sessions/2025/01/15", "2025-01-15T10-00-00", kThreadA, "aaaa");
  rollout("sessions/2025/01/16", "2025-01-16T09-00-00", kThreadA, "aaaaaa");
  rollout("sessions/2025/01/15", "2025-01-15T11-00-00", kThreadB, "bb");
  rollout("archived_sessions", "2024-12-01T08-00-00", kThreadC, "c");
  // A conflict copy is only a conflict; bad names are in no group.
  write(codex() / "sessions/2025/01/15" /
            ("rollout-2025-01-15T10-00-00-" + std::string(kThreadA) + ".conflict-20250116T101010-" +
             std::string(32, 'a') + ".jsonl"),
        "conflict");
  // Month 13, an id of the wrong shape and a name without the rollout prefix all end in .jsonl, so
  // the extension alone must not be enough to enter a group.
  write(codex() / "sessions/2025/01/15" / rollout_name("2025-13-15T10-00-00", kThreadA), "bad month");
  write(codex() / "sessions/2025/01/15" / rollout_name("2025-01-15T10-00-00", "not-an-id"), "bad id");
  write(codex() / "sessions/2025/01/15/notes.jsonl", "not a rollout");

  const auto plan = scan();
  const auto& sessions = group(plan, "codexSessions");
  // The full id list shows that A's two files were merged and that neither C nor the badly named
  // files came in. It has to be an ASSERT, as items 0 and 1 are read below.
  ASSERT_EQ(item_ids(sessions), (std::vector<std::string>{"codexSessions:" + std::string(kThreadA),
                                                          "codexSessions:" + std::string(kThreadB)}));
  const auto& a = sessions.at("items").as_array()[0].as_object();
  EXPECT_EQ(a.at("label"), json::value("Fix the build"));
  EXPECT_EQ(a.at("path"), json::value(first.string()));
  EXPECT_EQ(a.at("bytes"), json::value(10));
  EXPECT_EQ(a.at("reclaimableBytes"), json::value(10));
  EXPECT_EQ(a.at("month"), json::value("2025-01"));
  EXPECT_EQ(a.at("recent"), json::value(false));
  // Descendants are followed through all levels: B is a direct fork of A, and C is reached only
  // through B. C is listed although its file lies in the archive.
  EXPECT_EQ(a.at("descendants"), json::value(json::array{std::string(kThreadB), std::string(kThreadC)}));
  // The order of an item's keys is fixed as well, just like that of the top-level keys.
  std::vector<std::string> keys;
  for (const auto& member : a) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "path", "bytes", "reclaimableBytes", "modifiedAt",
                                            "month", "recent", "descendants"}));
  // The file's time is the latest of the three: three days ago beats the name and the thread.
  EXPECT_TRUE(a.at("modifiedAt").as_string().ends_with("+00:00"));
  // Comparing the texts works as comparing times because both begin with year, month and day at
  // fixed widths and carry the same offset, which the line above has checked.
  EXPECT_GT(std::string(a.at("modifiedAt").as_string()), std::string("2025-01-16T09:00:00+00:00"));

  const auto& b = sessions.at("items").as_array()[1].as_object();
  EXPECT_EQ(b.at("label"), json::value("Second one"));  // a blank title falls back to the first message
  EXPECT_EQ(b.at("descendants"), json::value(json::array{std::string(kThreadC)}));
  // 10 bytes for A and 2 for B. The 8 bytes of the conflict copy and the sizes of the badly named
  // files must not be added here.
  EXPECT_EQ(sessions.at("bytes"), json::value(12));

  const auto& archived = group(plan, "codexArchivedSessions");
  // C is a session item of its own although it is also a descendant of A and B; being a fork does
  // not remove it from its group.
  ASSERT_EQ(item_ids(archived), (std::vector<std::string>{"codexArchivedSessions:" + std::string(kThreadC)}));
  EXPECT_EQ(archived.at("items").as_array()[0].as_object().at("label"),
            json::value(rollout_name("2024-12-01T08-00-00", kThreadC)));  // no usable text: the file name

  const auto& conflicts = group(plan, "codexSessionConflicts");
  ASSERT_EQ(conflicts.at("items").as_array().size(), 1u);
  EXPECT_EQ(conflicts.at("items").as_array()[0].as_object().at("month"), json::value("2025-01"));
  EXPECT_EQ(conflicts.at("items").as_array()[0].as_object().at("recent"), json::value(false));
}

// The two items are recent for different reasons. A has an old row of its own and is recent only
// through its fork B, while C has no row and an old date in its name, so only the time of its file
// can count.
TEST_F(CleanupPlan, ASessionIsRecentByItsFileOrByAFork) {
  const auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  state_database({{std::string(kThreadA), "old parent", std::nullopt, 1'700'000'000},
                  {std::string(kThreadB), "active fork", std::nullopt, now_seconds - 60}},
                 {{std::string(kThreadA), std::string(kThreadB)}});
  // B gets no rollout file, so A is the only item in codexSessions and index 0 below is certain to
  // be A. B's row in the state database is enough to make A recent.
  rollout("sessions", "2025-01-15T10-00-00", kThreadA, "a");
  rollout("archived_sessions", "2025-01-15T10-00-00", kThreadC, "c", 10s);
  const auto plan = scan();
  EXPECT_EQ(group(plan, "codexSessions").at("items").as_array()[0].as_object().at("recent"),
            json::value(true));
  EXPECT_EQ(group(plan, "codexArchivedSessions").at("items").as_array()[0].as_object().at("recent"),
            json::value(true));
}

// Each group gets names that fit beside names that nearly fit, and the contents have known
// lengths, so the byte totals show which files were counted.
TEST_F(CleanupPlan, TheOtherGroupsFollowTheirFileRules) {
  // Program data: database backups with side files, other backups, logs, the database.
  write(data() / "backups/a.db", "12345");
  // A side file belongs to its database when that database exists: 5 bytes of a.db and 2 of its
  // -wal give one item of 7 bytes, not two items.
  write(data() / "backups/a.db-wal", "67");
  write(data() / "backups/orphan.db-shm", "9");  // no orphan.db: an ordinary entry
  // Expected in neither backup group, although other unknown entries of this folder do go to
  // larkspanBackupOther.
  write(data() / "backups/.DS_Store", "x");
  // A folder inside backups becomes one item, named after the folder and sized by what is in it,
  // here 5 bytes.
  write(data() / "backups/old/inner.txt", "inner");
  write(data() / "logs/lk-dev_2025-01-01.log", "log");
  // A .log ending is not enough to be listed; the expected list below holds only the dated program
  // log.
  write(data() / "logs/other.log", "no");
  write(data() / "lk-dev.db", "database");
  write(data() / "lk-dev.db-wal", "wal");
  // Codex: log databases by their exact names, the history and state databases, caches.
  database_with_free_pages(codex() / "logs_1.sqlite");
  // Between "logs_" and ".sqlite" there must be a number: this name has none, and the next has a
  // letter after the digit. Neither may show up in codexLogDb.
  write(codex() / "logs_.sqlite", "");
  write(codex() / "logs_1a.sqlite", "");
  // The same kind of name counts as legacy when it lies in the sqlite folder. Such a file is
  // deleted whole, so its 6 bytes are all reclaimable, unlike those of the current log database.
  write(codex() / "sqlite/logs_2.sqlite", "legacy");
  write(codex() / "thread_history_1.sqlite", "history");
  write(codex() / "state_5.sqlite", "state");
  write(codex() / "cache/x", "cached");
  write(codex() / "plugins/cache/y", "plugin");

  const auto plan = scan();
  EXPECT_EQ(item_ids(group(plan, "larkspanDbBackups")), (std::vector<std::string>{"larkspanDbBackups:a.db"}));
  EXPECT_EQ(group(plan, "larkspanDbBackups").at("bytes"), json::value(7));
  EXPECT_EQ(item_ids(group(plan, "larkspanBackupOther")),
            (std::vector<std::string>{"larkspanBackupOther:old", "larkspanBackupOther:orphan.db-shm"}));
  EXPECT_EQ(group(plan, "larkspanBackupOther").at("items").as_array()[0].as_object().at("bytes"),
            json::value(5));
  EXPECT_EQ(item_ids(group(plan, "larkspanLogs")),
            (std::vector<std::string>{"larkspanLogs:lk-dev_2025-01-01.log"}));
  const auto& database = group(plan, "larkspanDatabase");
  EXPECT_EQ(item_ids(database), (std::vector<std::string>{"larkspanDatabase:lk-dev.db"}));
  // 8 bytes of database plus 3 of its -wal. The group's action is "none", so the size is reported
  // while the reclaimable size stays 0.
  EXPECT_EQ(database.at("bytes"), json::value(11));
  EXPECT_EQ(database.at("reclaimableBytes"), json::value(0));

  const auto& logs = group(plan, "codexLogDb");
  EXPECT_EQ(item_ids(logs), (std::vector<std::string>{"codexLogDb:logs_1.sqlite"}));
  const auto& log_item = logs.at("items").as_array()[0].as_object();
  // The database was made with free pages. A vacuum gives back only those, so the reclaimable size
  // must be above zero and still below the size of the item. The exact figure is left open.
  EXPECT_GT(log_item.at("reclaimableBytes").to_number<std::int64_t>(), 0);
  EXPECT_LT(log_item.at("reclaimableBytes").to_number<std::int64_t>(),
            log_item.at("bytes").to_number<std::int64_t>());
  EXPECT_EQ(item_ids(group(plan, "codexLegacyLogDb")),
            (std::vector<std::string>{"codexLegacyLogDb:logs_2.sqlite"}));
  EXPECT_EQ(group(plan, "codexLegacyLogDb").at("reclaimableBytes"), json::value(6));
  EXPECT_EQ(item_ids(group(plan, "codexThreadHistory")),
            (std::vector<std::string>{"codexThreadHistory:thread_history_1.sqlite"}));
  EXPECT_EQ(item_ids(group(plan, "codexState")), (std::vector<std::string>{"codexState:state_5.sqlite"}));
  // The nested folder keeps its path relative to the Codex home in the id, so the two folders
  // named cache stay apart. Their files hold 6 bytes each, which gives the 12 below.
  EXPECT_EQ(item_ids(group(plan, "codexCaches")),
            (std::vector<std::string>{"codexCaches:cache", "codexCaches:plugins/cache"}));
  EXPECT_EQ(group(plan, "codexCaches").at("bytes"), json::value(12));
}

// Backups and logs reached through a link are not the program's: the plan lists nothing
// behind the link, so the clean-up can never delete it.
TEST_F(CleanupPlan, NothingBehindALinkedBackupsOrLogsFolderIsListed) {
  // Lies beside the data folder, not in it, and holds a name for each of the three groups checked:
  // a database, a dated log and a plain folder. An empty result therefore cannot come from names
  // that do not fit.
  const fs::path outside = data().parent_path() / "outside";
  write(outside / "a.db", "12345");
  write(outside / "lk-dev_2025-01-01.log", "log");
  write(outside / "other/inner.txt", "inner");
  fs::create_directories(data());
  // Each folder is replaced by a link to the same outside folder. Whatever is at that place has to
  // go first, since a link cannot be created over an existing name.
  for (const char* folder : {"backups", "logs"}) {
    std::error_code ec;
    fs::remove_all(data() / folder, ec);
    fs::create_directory_symlink(outside, data() / folder);
  }
  const auto plan = scan();
  for (const char* id : {"larkspanDbBackups", "larkspanBackupOther", "larkspanLogs"}) {
    EXPECT_TRUE(item_ids(group(plan, id)).empty()) << id;
  }
}

// Tests the limit to the second. An age of exactly 86,400 seconds is not stale, 86,401 is, and a
// file time in the future is not stale either.
TEST_F(CleanupPlan, AStaleTemporaryFileIsOneMoreThanADayOld) {
  const auto now = Clock::now();
  // Sets access and modification time together, in whole seconds.
  const auto set_time = [](const fs::path& path, Clock::time_point at) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = Clock::to_time_t(at);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  // File times are set without a fraction, so the reference time must have none either. Otherwise
  // the file meant to be exactly one day old could be a fraction of a second older and pass the
  // limit.
  const auto whole = Clock::from_time_t(Clock::to_time_t(now));
  write(codex() / ".codex-global-state.json.tmp-day", "a");
  write(codex() / "..codex-global-state.json.tmp-older", "bb");
  write(codex() / "codex-global-state.json.tmp-future", "c");
  write(codex() / "codex-global-state.json", "kept");
  set_time(codex() / ".codex-global-state.json.tmp-day", whole - 86'400s);
  set_time(codex() / "..codex-global-state.json.tmp-older", whole - 86'401s);
  set_time(codex() / "codex-global-state.json.tmp-future", whole + 60s);
  // The plan is built directly instead of through scan(), so that the test can put its own time
  // into homes.now. With the real clock, time passing during the test would shift the ages.
  CleanHomes homes = resolve_homes();
  homes.now = whole;
  const auto groups = build_clean_plan(homes);
  // Guards the index 7 below, and the check of the id there guards against a changed group order.
  ASSERT_EQ(groups.size(), 13u);
  const auto& stale = groups[7];
  ASSERT_EQ(stale.id, "codexStaleTemp");
  ASSERT_EQ(stale.items.size(), 1u);
  // The id keeps the file name unchanged, with both leading dots.
  EXPECT_EQ(stale.items[0].id, "codexStaleTemp:..codex-global-state.json.tmp-older");
  EXPECT_EQ(stale.bytes, 2u);
}

TEST(CleanupRolloutNames, ShapesAndTimes) {
  const std::string id(kThreadA);
  struct Case {
    std::string name;
    bool accepted;
  };
  // Accepted are plain and .zst files and a name with two ids joined by an underscore. Each
  // rejected case departs from the pattern in one place: the second id, the calendar day, the hour
  // 24, a separator, the ending, a conflict mark or the prefix.
  const std::vector<Case> cases{
      {"rollout-2025-01-15T10-00-00-" + id + ".jsonl", true},
      {"rollout-2025-01-15T10-00-00-" + id + ".jsonl.zst", true},
      {"rollout-2025-01-15T10-00-00-" + id + "_" + std::string(kThreadB) + ".jsonl", true},
      {"rollout-2025-01-15T10-00-00-" + id + "_x.jsonl", false},
      {"rollout-2025-02-30T10-00-00-" + id + ".jsonl", false},
      {"rollout-2025-01-15T24-00-00-" + id + ".jsonl", false},
      {"rollout-2025-01-15 10-00-00-" + id + ".jsonl", false},
      {"rollout-2025-01-15T10-00-00_" + id + ".jsonl", false},
      {"rollout-2025-01-15T10-00-00-" + id + ".json", false},
      {"rollout-2025-01-15T10-00-00-" + id + ".conflict-1.jsonl", false},
      {"session-2025-01-15T10-00-00-" + id + ".jsonl", false},
  };
  // A rollout name carries a wall time without a zone, and it is read in the local one. The zone
  // must be fixed before parsing, or the expected instant below would depend on the machine.
  larkspan::testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  for (const auto& c : cases) {
    const auto parsed = parse_rollout_name(c.name);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
    if (parsed) {
      // In the name with two ids, the first one is the thread.
      EXPECT_EQ(parsed->thread_id, id);
      EXPECT_EQ(parsed->month, "2025-01");
      // 2025-01-15 10:00:00 UTC in seconds since 1970.
      EXPECT_EQ(Clock::to_time_t(parsed->started), 1'736'935'200);
    }
  }
  // A wall time that a clock change skips names no instant.
  larkspan::testing::ScopedEnv berlin("TZ", "Europe/Berlin");
  ::tzset();
  // Without the zone file the C library cannot apply Berlin's rules, and the skipped and repeated
  // times would look like ordinary ones. On 30 March 2025 clocks there jump from 02:00 to 03:00,
  // so 02:30 does not exist and 03:30 does.
  if (fs::exists("/usr/share/zoneinfo/Europe/Berlin")) {
    EXPECT_FALSE(parse_rollout_name("rollout-2025-03-30T02-30-00-" + id + ".jsonl"));
    EXPECT_FALSE(parse_rollout_name("rollout-2025-10-26T02-30-00-" + id + ".jsonl"));  // happens twice
    EXPECT_TRUE(parse_rollout_name("rollout-2025-03-30T03-30-00-" + id + ".jsonl"));
  }
}

TEST(CleanupThreadRows, LabelsSqueezeWhiteSpaceAndStopAtEightyCharacters) {
  struct Case {
    std::optional<std::string> title;
    std::optional<std::string> first_message;
    std::string label;
  };
  // Each é takes two bytes, so the word has five bytes but three characters. A limit counted in
  // bytes would cut the long label much too early or inside a character.
  const std::string word = "\xC3\xA9t\xC3\xA9";  // "été": three characters
  std::string many;
  for (int i = 0; i < 30; ++i) many += word + "  ";
  // Joining stops after the 21st word (83 characters); 80 are kept: 20 words, a space, "…".
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += word + " ";
  expected += "\xE2\x80\xA6";
  // Besides the fallback from title to first message, the rows show that a no-break space counts
  // as white space, and that exactly 80 characters stay as they are while the 81st is replaced by
  // an ellipsis.
  const std::vector<Case> cases{
      {"Fix\tthe\u00A0build", std::nullopt, "Fix the build"},
      {"   ", "first\n\nmessage", "first message"},
      {std::nullopt, "only message", "only message"},
      {std::nullopt, std::nullopt, ""},
      {many, std::nullopt, expected},
      {std::string(80, 'x'), std::nullopt, std::string(80, 'x')},
      {std::string(81, 'x'), std::nullopt, std::string(80, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    ThreadRow row;
    row.title = c.title;
    row.first_user_message = c.first_message;
    EXPECT_EQ(thread_label(row), c.label) << c.title.value_or("-");
  }
}

TEST(CleanupThreadRows, LastActivityAndTheQueryForMissingColumns) {
  // Turns a time into milliseconds and passes an absent one through, so a missing time stays
  // distinct from the epoch, which is 0.
  const auto ms = [](std::optional<Clock::time_point> t) -> std::optional<std::int64_t> {
    if (!t) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  };
  // The first argument is in seconds, the second in milliseconds. With both given, the result
  // keeps the half second that only the second one has.
  EXPECT_EQ(ms(thread_last_activity(1'700'000'000, 1'700'000'000'500)), 1'700'000'000'500);
  EXPECT_EQ(ms(thread_last_activity(1'700'000'000, std::nullopt)), 1'700'000'000'000);
  // A negative time is raised to the epoch and still counts as a time, unlike the absent one on
  // the next line.
  EXPECT_EQ(ms(thread_last_activity(std::nullopt, -5)), 0);
  EXPECT_EQ(ms(thread_last_activity(std::nullopt, std::nullopt)), std::nullopt);
  // So many seconds do not fit into the clock's range. The result is no time at all, not a wrapped
  // value.
  EXPECT_EQ(ms(thread_last_activity(std::numeric_limits<std::int64_t>::max(), std::nullopt)), std::nullopt);
  // A column that the table lacks is selected as NULL under its own name. The result so has the
  // same five columns in the same order for each table layout, and the reader needs no separate
  // case.
  EXPECT_EQ(thread_query({"id", "title", "first_user_message", "updated_at"}),
            "SELECT id, title, first_user_message, updated_at, NULL AS recency_at_ms FROM threads");
  EXPECT_EQ(
      thread_query({"id", "recency_at_ms"}),
      "SELECT id, NULL AS title, NULL AS first_user_message, NULL AS updated_at, recency_at_ms FROM threads");
}

// The number in the name decides, compared as a number: 10 beats 2, although "state_2" sorts after
// "state_10" as text.
TEST_F(CleanupPlan, TheNewestStateDatabaseGivesTheThreads) {
  state_database({{std::string(kThreadA), "from ten", std::nullopt, std::nullopt}}, {}, "state_10.sqlite");
  // The sign makes this name invalid, even though a lenient number parser would read it as 10 and
  // tie with the real file.
  state_database({{std::string(kThreadA), "from plus ten", std::nullopt, std::nullopt}}, {},
                 "state_+10.sqlite");
  state_database({{std::string(kThreadA), "from two", std::nullopt, std::nullopt}}, {}, "state_2.sqlite");
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. The name must be passed
  // over, not wrapped to a small number or taken as the newest.
  write(codex() / "state_4294967296.sqlite", "too large a number");
  write(codex() / "state_x.sqlite", "no number");
  EXPECT_EQ(newest_state_database(codex()), codex() / "state_10.sqlite");
  EXPECT_EQ(read_thread_info(codex()).threads.at(std::string(kThreadA)).title, "from ten");

  // A value of the wrong type spoils the whole threads query: no thread information.
  auto db = database::Connection::open(codex() / "state_10.sqlite");
  ASSERT_TRUE(db);
  // SQLite stores text in a numeric column when it cannot convert it, so the insert succeeds and
  // the bad type appears only on reading. The valid row for thread A is lost with it, since the
  // result is all or nothing.
  ASSERT_TRUE(db->exec("INSERT INTO threads VALUES ('x', 'y', 'z', 'not a number');"));
  EXPECT_TRUE(read_thread_info(codex()).threads.empty());
}

TEST(CleanupRunningCheck, ImageNames) {
  // The name must begin with codex in either case, and what follows decides: "codex-" with a
  // target is accepted, "codexbar" is not. In the two bundle paths the program's own name does not
  // fit, so the .app or .framework folder has to be recognised.
  const std::vector<std::pair<std::string, bool>> cases{
      {"Codex.exe", true},
      {"codex", true},
      {"codex-x86_64-pc-windows-msvc.exe", true},
      {"codex-x86_64-unk", true},
      {"C:\\Program Files\\Codex (beta).exe", true},
      {"/Applications/Codex.app/Contents/MacOS/Helper", true},
      {"/x/Codex Framework.framework/Helpers/renderer", true},
      {"codexbar.exe", false},
      {"node", false},
      {"my-codex", false},
  };
  for (const auto& [image, running] : cases) EXPECT_EQ(is_codex_image(image), running) << image;
}

TEST(CleanupRunningCheck, ReadsTheProcessTable) {
  larkspan::testing::TempHome home;
  // A folder laid out like Linux's /proc, passed in place of the real one, so processes on the
  // test machine cannot change the result.
  const fs::path table = home.path() / "proc";
  larkspan::testing::write_file(table / "12/comm", "bash\n");
  larkspan::testing::write_file(table / "self/comm", "codex\n");  // not a process id
  EXPECT_FALSE(codex_running(table));
  // comm still says bash, so the link target alone must be enough. The test does not create that
  // target: the link's text is what matters.
  fs::create_symlink("/opt/tools/codex-aarch64", table / "12/exe");
  EXPECT_TRUE(codex_running(table));
  fs::remove(table / "12/exe");
  // The opposite case: this process has no exe link, and its comm name alone must be enough.
  larkspan::testing::write_file(table / "345/comm", "codex\n");
  EXPECT_TRUE(codex_running(table));
}

}  // namespace
}  // namespace larkspan::sessions::cleanup::testing
