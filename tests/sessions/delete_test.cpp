// Clean-up deletion: files removed and counted, ids the plan does not offer, sessions
// deleted through the Codex tool (and the cases it refuses), the running check before
// a log database, vacuum, the gate and cancellation.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/support/event_bus.hpp"
#include "sessions/cleanup/deletion.hpp"
#include "sessions/cleanup_fixture.hpp"

namespace larkspan::sessions::cleanup::testing {
namespace {

class CleanupDelete : public CleanupHome {
 protected:
  // An item that cannot be deleted appears in "failures" while the command itself still succeeds.
  // Only a refused command fails the expectation here, and the caller then gets an empty object.
  json::object delete_ids(json::array ids) {
    auto outcome = call("codex_clean_delete", json::object{{"items", std::move(ids)}});
    EXPECT_TRUE(outcome.ok) << outcome.error_text();
    return outcome.ok ? outcome.value.as_object() : json::object{};
  }

  // Payloads come in the order the recorder holds them. The tests create the recorder before the
  // command they watch.
  static std::vector<json::object> progress(const EventRecorder& events) {
    std::vector<json::object> out;
    for (const auto& event : events.named("codex-clean-progress")) out.push_back(event.payload.as_object());
    return out;
  }
};

TEST_F(CleanupDelete, FilesAreRemovedAndCountedAndUnofferedIdsAreNotFound) {
  // The database and its -wal file form one item of 5 + 2 = 7 bytes. With the 3 bytes of the log,
  // the total freed is 10.
  write(data() / "backups/a.db", "12345");
  write(data() / "backups/a.db-wal", "67");
  write(data() / "logs/lk-dev_1.log", "log");
  write(data() / "lk-dev.db", "database");
  EventRecorder events;
  // The repeated backup id is handled once and is not reported as a failure. The live database
  // exists but is not offered for deletion, so asking for it gives the same answer as an unknown
  // id.
  const auto result =
      delete_ids(ids({"larkspanDbBackups:a.db", "larkspanLogs:lk-dev_1.log", "larkspanDbBackups:a.db",
                      "larkspanDatabase:lk-dev.db", "codexCaches:cache", "nope"}));
  // Failures keep the order of the request. An id without an item in the plan has no label of its
  // own, so the id stands in for it.
  EXPECT_EQ(json::serialize(result),
            R"({"processed":2,"freedBytes":10,"failures":[)"
            R"({"id":"larkspanDatabase:lk-dev.db","label":"larkspanDatabase:lk-dev.db","reason":"notFound"},)"
            R"({"id":"codexCaches:cache","label":"codexCaches:cache","reason":"notFound"},)"
            R"({"id":"nope","label":"nope","reason":"notFound"}],"cancelled":false,"destination":null})");
  EXPECT_FALSE(fs::exists(data() / "backups/a.db"));
  EXPECT_FALSE(fs::exists(data() / "backups/a.db-wal"));
  EXPECT_FALSE(fs::exists(data() / "logs/lk-dev_1.log"));
  EXPECT_TRUE(fs::exists(data() / "lk-dev.db"));
  const auto seen = progress(events);
  // There is one event before each item, with the count and bytes reached so far, and one closing
  // event with an empty name. The total is 2 because ids that were not found are left out of it.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(json::serialize(seen[0]), R"({"phase":"delete","done":0,"total":2,"bytes":0,"current":"a.db"})");
  EXPECT_EQ(json::serialize(seen[1]),
            R"({"phase":"delete","done":1,"total":2,"bytes":7,"current":"lk-dev_1.log"})");
  EXPECT_EQ(json::serialize(seen[2]), R"({"phase":"delete","done":2,"total":2,"bytes":10,"current":""})");
}

TEST_F(CleanupDelete, AnEmptyRequestGivesOneClosingEvent) {
  EventRecorder events;
  EXPECT_EQ(json::serialize(delete_ids({})),
            R"({"processed":0,"freedBytes":0,"failures":[],"cancelled":false,"destination":null})");
  const auto seen = progress(events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::serialize(seen[0]), R"({"phase":"delete","done":0,"total":0,"bytes":0,"current":""})");
  // An id that is not a string refuses the whole command; it does not become a failure of one
  // item.
  auto bad = call("codex_clean_delete", json::object{{"items", json::array{1}}});
  EXPECT_FALSE(bad.ok);
}

TEST_F(CleanupDelete, SessionsAreDeletedByTheCodexToolUnlessRecent) {
  fake_codex();
  const auto old_file = rollout("sessions/2025/01/15", "2025-01-15T10-00-00", kThreadA, "old session");
  // Both file names carry dates long past, so it is the modification time 30 s ago that makes this
  // session recent. The other file has the default age of 72 hours.
  const auto recent_file = rollout("sessions/2025/01/15", "2025-01-15T11-00-00", kThreadB, "recent", 30s);
  const auto result =
      delete_ids(ids({"codexSessions:" + std::string(kThreadB), "codexSessions:" + std::string(kThreadA)}));
  EXPECT_EQ(result.at("processed"), json::value(1));
  // "old session" is 11 bytes long; the recent session adds nothing.
  EXPECT_EQ(result.at("freedBytes"), json::value(11));
  EXPECT_EQ(json::serialize(result.at("failures")),
            R"([{"id":"codexSessions:)" + std::string(kThreadB) + R"(","label":")" +
                rollout_name("2025-01-15T11-00-00", kThreadB) + R"(","reason":"recent"}])");
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(recent_file));
  // Only the old session ran the tool: in the Codex home, with CODEX_HOME set to it.
  EXPECT_EQ(codex_calls(),
            codex().string() + "|" + codex().string() + "|delete --force " + std::string(kThreadA) + "\n");
}

TEST_F(CleanupDelete, WhatTheCodexToolSaysBecomesTheReason) {
  fake_codex();
  const auto file = rollout("sessions", "2025-01-15T10-00-00", kThreadA, "session");
  const std::string id = "codexSessions:" + std::string(kThreadA);
  // In the "keep" round the tool exits with success but leaves the file, and the session still
  // counts as failed: the exit code alone is not taken as proof. One rollout file serves all three
  // rounds because none of them removes it.
  for (const auto& [mode, reason] : std::vector<std::pair<std::string, std::string>>{
           {"keep", "sessionDeleteFailed"}, {"fork", "referencedByFork"}, {"missing", "notFound"}}) {
    codex_mode(mode);
    const auto result = delete_ids(ids({id}));
    EXPECT_EQ(result.at("processed"), json::value(0)) << mode;
    ASSERT_EQ(result.at("failures").as_array().size(), 1u) << mode;
    EXPECT_EQ(result.at("failures").as_array()[0].as_object().at("reason"), json::value(reason)) << mode;
    EXPECT_TRUE(fs::exists(file)) << mode;  // the program never removes a session's files itself
  }
  // The match ignores case, and the fork phrase wins when "not found" appears as well. Bytes that
  // are not valid UTF-8 and an empty text fall through to the general reason.
  const std::vector<std::pair<std::string, std::string_view>> texts{
      {"Error: forked history still references thread x", "referencedByFork"},
      {"FORKED HISTORY STILL REFERENCES; also not found", "referencedByFork"},
      {"session NOT FOUND", "notFound"},
      {"\xFF\xFE permission denied", "sessionDeleteFailed"},
      {"", "sessionDeleteFailed"},
  };
  for (const auto& [text, reason] : texts) EXPECT_EQ(classify_delete_error(text), reason) << text;
}

TEST_F(CleanupDelete, SessionStepsBeforeTheTool) {
  CleanupControl control;
  // Each entry is a copy of the one before with one obstacle changed: the first has no files left,
  // the second has a file, and the third also has a file but no thread id.
  SelectionEntry gone;
  gone.group_id = "codexSessions";
  gone.action = CleanAction::DeleteSession;
  gone.item.id = "codexSessions:gone";
  gone.item.label = "gone";
  gone.item.bytes = 42;
  gone.item.thread_id = std::string(kThreadA);
  gone.item.paths = {codex() / "sessions/missing.jsonl"};
  SelectionEntry present = gone;
  present.item.id = "codexSessions:present";
  present.item.paths = {codex() / "sessions/present.jsonl"};
  write(present.item.paths[0], "x");
  SelectionEntry no_thread = present;
  no_thread.item.id = "codexSessions:nothread";
  no_thread.item.thread_id.reset();

  // Without a tool, each result shows which check came first.
  DeleteTools tools;  // no Codex tool found
  tools.codex_home = codex();
  CleanResult result;
  // The 42 bytes are the size noted in the entry, as there is no file left to measure.
  EXPECT_EQ(delete_items({gone, present, no_thread}, tools, control, result), 42u);
  EXPECT_EQ(result.processed, 1u);  // files already gone count as deleted without a run
  ASSERT_EQ(result.failures.size(), 2u);
  EXPECT_EQ(result.failures[0].reason, "noBinary");
  // The missing thread id is noticed before the missing tool, otherwise this would be "noBinary"
  // too.
  EXPECT_EQ(result.failures[1].reason, "sessionDeleteFailed");
}

TEST_F(CleanupDelete, ALogDatabaseIsLeftAloneWhileCodexRuns) {
  // The free pages matter: a vacuum that ran by mistake would shrink the file, and the size
  // comparison at the end would show it.
  database_with_free_pages(codex() / "logs_1.sqlite");
  const auto before = fs::file_size(codex() / "logs_1.sqlite");
  // A process whose image is named "codex".
  const fs::path image = home.path() / "running" / "codex";
  fs::create_directories(image.parent_path());
  // A copy of sleep gives a harmless process that runs from a file called "codex" and ends by
  // itself after 30 s.
  fs::copy_file("/bin/sleep", image);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(image.c_str(), "codex", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failed fork gives -1, and kill with -1 signals every process the user may signal. The fatal
  // assertion leaves the test before that call.
  ASSERT_GT(child, 0);
  // Until exec has run, the child is still an image of the test program and would not be
  // recognised by its name.
  std::this_thread::sleep_for(200ms);
  const auto result = delete_ids(ids({"codexLogDb:logs_1.sqlite"}));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(json::serialize(result.at("failures")),
            R"([{"id":"codexLogDb:logs_1.sqlite","label":"logs_1.sqlite","reason":"codexRunning"}])");
  EXPECT_EQ(fs::file_size(codex() / "logs_1.sqlite"), before);
}

TEST_F(CleanupDelete, VacuumFreesTheDatabasesFreePages) {
  const fs::path logs = codex() / "logs_1.sqlite";
  database_with_free_pages(logs);
  const auto before = fs::file_size(logs);
  auto freed = vacuum_database(logs);
  ASSERT_TRUE(freed);
  EXPECT_GT(*freed, 0u);
  EXPECT_EQ(fs::file_size(logs), before - *freed);
  // Nothing left to free: 0, never negative.
  EXPECT_EQ(vacuum_database(logs), 0u);
  EXPECT_EQ(vacuum_database(codex() / "missing.sqlite"), std::unexpected(std::string_view("vacuumFailed")));
  // SQLite creates a missing file when it opens one in its default mode, so the refusal must not
  // leave an empty database behind.
  EXPECT_FALSE(fs::exists(codex() / "missing.sqlite"));
  // One page of text without the SQLite header: the file is there, but reading it as a database
  // fails.
  write(codex() / "not-a-database.sqlite", std::string(4096, 'x'));
  EXPECT_EQ(vacuum_database(codex() / "not-a-database.sqlite"),
            std::unexpected(std::string_view("vacuumFailed")));

  // Through the loop, with Codex not running.
  database_with_free_pages(logs);
  CleanupControl control;
  SelectionEntry entry;
  entry.group_id = "codexLogDb";
  entry.action = CleanAction::Vacuum;
  entry.requires_codex_stopped = true;
  entry.item.id = "codexLogDb:logs_1.sqlite";
  entry.item.paths = {logs};
  DeleteTools tools;
  // Counts how often the loop asks whether Codex runs: once for this single entry, which is marked
  // as needing Codex stopped.
  int checks = 0;
  tools.codex_running = [&checks] {
    ++checks;
    return false;
  };
  CleanResult result;
  EXPECT_GT(delete_items({entry}, tools, control, result), 0u);
  EXPECT_EQ(result.processed, 1u);
  EXPECT_EQ(checks, 1);
}

TEST_F(CleanupDelete, CancelStopsBeforeTheNextItemAndAScanMeanwhileIsBusy) {
  write(data() / "logs/lk-dev_1.log", "one");
  write(data() / "logs/lk-dev_2.log", "two");
  write(data() / "logs/lk-dev_3.log", "three");
  EventRecorder events;
  std::string scan_reply;
  // The handler acts on the first event only, the one with "done" 0, while the first item is under
  // way and the deletion holds the gate.
  const auto subscription = EventBus::instance().subscribe([&](const Event& event) {
    if (event.name != "codex-clean-progress" || event.payload.as_object().at("done") != json::value(0))
      return;
    // The scan has to be turned away at once. If it waited for the gate, it would wait for the
    // very deletion whose event is being handled.
    scan_reply = call("codex_clean_scan").error_text();
    call("codex_clean_cancel");
  });
  const auto result = delete_ids(
      ids({"larkspanLogs:lk-dev_1.log", "larkspanLogs:lk-dev_2.log", "larkspanLogs:lk-dev_3.log"}));
  // The handler refers to locals of this test, and it would also cancel the last deletion below if
  // it were still subscribed.
  EventBus::instance().unsubscribe(subscription);
  EXPECT_EQ(scan_reply, "clean.busy");
  // The item under way finishes; the rest are neither handled nor reported.
  EXPECT_EQ(json::serialize(result),
            R"({"processed":1,"freedBytes":3,"failures":[],"cancelled":true,"destination":null})");
  EXPECT_FALSE(fs::exists(data() / "logs/lk-dev_1.log"));
  EXPECT_TRUE(fs::exists(data() / "logs/lk-dev_2.log"));
  const auto seen = progress(events);
  ASSERT_EQ(seen.size(), 2u);
  // The closing event gives "done" as the total even after a cancel. Only the bytes, 3 for "one",
  // and the result's "processed" tell how far the deletion got.
  EXPECT_EQ(json::serialize(seen[1]), R"({"phase":"delete","done":3,"total":3,"bytes":3,"current":""})");
  // The flag does not outlive the operation: the next deletion clears it.
  EXPECT_EQ(delete_ids(ids({"larkspanLogs:lk-dev_2.log"})).at("processed"), json::value(1));
}

}  // namespace
}  // namespace larkspan::sessions::cleanup::testing
