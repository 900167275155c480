// The Codex threads view over small fixture homes: which versioned database is used, how
// a session tail decides a thread's state, and the view's filter, goals, limits and
// file checks against a real SQLite state database.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/support/record.hpp"
#include "codex/app_server/thread_goals.hpp"
#include "database/sqlite.hpp"
#include "proxy/core/time_text.hpp"
#include "support/temp_home.hpp"
#include "usage/codex_threads_view.hpp"

namespace larkspan::codex_threads_view {
namespace {

namespace fs = std::filesystem;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives the timestamp form that session lines carry, in UTC with a Z.
std::string stamp(std::int64_t unix_seconds) {
  return proxy::core::rfc3339_utc_z(
      std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}

/// One session line of `type` with `payload` (JSON text) at `at`.
std::string line(std::int64_t at, std::string_view type, std::string_view payload) {
  // The payload is inserted unquoted because it is JSON already. The closing line feed lets calls
  // be joined with + into a session text.
  return R"({"timestamp":")" + stamp(at) + R"(","type":")" + std::string(type) + R"(","payload":)" +
         std::string(payload) + "}\n";
}

// Extra members follow the type value directly, so they must begin with a comma.
std::string event(std::int64_t at, std::string_view payload_type, std::string_view more = "") {
  return line(at, "event_msg", R"({"type":")" + std::string(payload_type) + "\"" + std::string(more) + "}");
}

TEST(VersionedDatabase, PicksTheLargestWellFormedNumber) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> picked;
  };
  // What stands between the prefix and ".sqlite" must be a number of at most 32 bits, with one
  // plus sign allowed. Numbers are compared by value, so 12 beats 3 although it sorts first as
  // text. 4294967295 is the largest that fits; 4294967296 is passed over and state_2 wins.
  const std::vector<Case> cases = {
      {{"state_3.sqlite", "state_12.sqlite"}, "state_12.sqlite"},
      {{"state_3.sqlite", "state_1a.sqlite", "state_-9.sqlite", "state_.sqlite", "state_99.sqlite-wal",
        "state_98.sqlite.bak", "state_ 97.sqlite", "state_++96.sqlite"},
       "state_3.sqlite"},
      {{"state_+7.sqlite", "state_5.sqlite"}, "state_+7.sqlite"},
      {{"state_4294967296.sqlite", "state_2.sqlite"}, "state_2.sqlite"},
      {{"state_4294967295.sqlite", "state_2.sqlite"}, "state_4294967295.sqlite"},
      {{"state_.sqlite", "goals_4.sqlite", "state_4.db"}, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    for (const auto& name : c.files) testing::write_file(home.path() / name, "x");
    // The prefix selects the family of databases, so goals_4.sqlite is no match for "state_".
    const auto found = codex_app_server::find_versioned_db(home.path(), "state_");
    SCOPED_TRACE(c.files.front());
    ASSERT_EQ(found.has_value(), c.picked.has_value());
    if (found) {
      // The name comes back as it is on disk, with the plus sign kept.
      EXPECT_EQ(found->filename().string(), *c.picked);
    }
  }
}

TEST(SessionJudgement, StateFromTheTail) {
  // A fixed clock keeps the ages exact. It is 2027-01-15 08:00:00 UTC, so the 09:58:20+02:00
  // written out in the last case is 07:58:20 UTC, or now - 100.
  const std::int64_t now = 1'800'000'000;
  // observed is the time of the newest line that counted, and is empty when none did. last is the
  // newest non-empty assistant text, which may come from an earlier line than the status.
  struct Case {
    std::string name;
    std::string lines;
    std::string status;
    std::string evidence;
    std::optional<std::int64_t> observed;
    std::string last;
  };
  // The part without text is skipped and the others are joined by a line feed, giving "a\nb".
  const std::string said =
      line(now - 7300, "response_item",
           R"({"type":"message","role":"assistant","content":[{"text":"a"},{"x":1},{"text":"b"}]})");
  // The latest turn event decides. A completed turn still reads as responded two hours on, but a
  // started one is active only while fresh: 30 and 100 seconds pass, 600 is stale. Lines up to 60
  // seconds ahead of the clock count and 61 is too far. Lines without a usable time, the epoch
  // itself included, are skipped.
  const std::vector<Case> cases = {
      {"complete two hours ago", event(now - 7200, "turn_complete", R"(,"last_agent_message":"done")"),
       "responded", "turn_complete", now - 7200, "done"},
      {"started 30 s ago", event(now - 30, "turn_started"), "active", "recent_event", now - 30, ""},
      {"started 10 min ago", event(now - 600, "turn_started"), "unknown", "stale", now - 600, ""},
      {"new turn after a reply", event(now - 900, "task_complete") + event(now - 600, "task_started"),
       "unknown", "stale", now - 600, ""},
      {"new turn still recent", said + event(now - 900, "turn_aborted") + event(now - 100, "turn_started"),
       "active", "recent_event", now - 100, ""},
      {"aborted", event(now - 50, "turn_aborted"), "interrupted", "turn_aborted", now - 50, ""},
      {"reply then aborted keeps the reply", said + event(now - 40, "turn_aborted"), "interrupted",
       "turn_aborted", now - 40, "a\nb"},
      {"empty completion keeps the earlier message",
       event(now - 20, "agent_message", R"(,"message":"earlier")") +
           event(now - 10, "task_complete", R"(,"last_agent_message":"")"),
       "responded", "turn_complete", now - 10, "earlier"},
      {"completed item",
       event(now - 10, "item_completed", R"(,"item":{"type":"AgentMessage","content":"item text"})"),
       "active", "recent_event", now - 10, "item text"},
      {"assistant reply alone moves the time", said, "unknown", "stale", now - 7300, "a\nb"},
      {"a user message does not count",
       line(now - 5, "response_item", R"({"type":"message","role":"user","content":"hi"})"), "unknown",
       "unavailable", std::nullopt, ""},
      {"future events are ignored", event(now + 61, "turn_started") + event(now + 120, "turn_aborted"),
       "unknown", "unavailable", std::nullopt, ""},
      {"sixty seconds ahead still counts", event(now + 60, "turn_complete"), "responded", "turn_complete",
       now + 60, ""},
      {"unusable lines are skipped",
       "not json\n[1]\n" + std::string(R"({"type":"event_msg","payload":{"type":"turn_aborted"}})") + "\n" +
           R"({"timestamp":"yesterday","type":"event_msg","payload":{"type":"turn_aborted"}})" + "\n" +
           R"({"timestamp":"1970-01-01T00:00:00Z","type":"event_msg","payload":{"type":"turn_aborted"}})" +
           "\n" +
           R"({"timestamp":"2027-01-15T09:58:20+02:00","type":"event_msg","payload":{"type":"turn_aborted"}})",
       "interrupted", "turn_aborted", now - 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case ends without a line feed and its verdict rests on that final line, so an
    // unfinished last line must be read too.
    const auto judged = judge_session_lines(c.lines, now);
    EXPECT_EQ(judged.status, c.status);
    EXPECT_EQ(judged.evidence, c.evidence);
    EXPECT_EQ(judged.observed_at, c.observed);
    EXPECT_EQ(judged.last_message, c.last);
  }
}

TEST(SessionJudgement, MessageTextIsCutByCharacters) {
  std::string long_text;
  for (int i = 0; i < 700; ++i) long_text += "é";
  const auto text = message_text(boost::json::value(long_text));
  // The input is 1400 bytes. A limit counted in bytes would give another size and could split a
  // character.
  EXPECT_EQ(text.size(), 1200u);  // 600 two-byte characters
  EXPECT_EQ(message_text(boost::json::value(42)), "");
  // In a list only objects with a text string count, so the bare "y" and the number 2 are left
  // out.
  EXPECT_EQ(message_text(boost::json::parse(R"([{"text":"x"},"y",{"text":2},{"text":"z"}])")), "x\nz");
}

/// A Codex home with a state database, a goals database and a sessions folder.
struct CodexHome {
  // Must stay the first member: the two paths below are initialised from it, in order of
  // declaration.
  testing::TempHome home;
  fs::path codex = home.path() / ".codex";
  fs::path sessions = codex / "sessions";

  // Creates .codex on the way to sessions, so the databases have a folder to be created in.
  CodexHome() { fs::create_directories(sessions); }

  // Runs a whole script against the named file, creating it if needed. A failed ASSERT here leaves
  // only this helper, and the calling test goes on.
  void state(std::string_view sql, std::string_view name = "state_5.sqlite") {
    auto db = database::Connection::open(codex / name);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(sql)) << sql;
  }
  // Takes complete INSERT statements, run right after the table is created. Their values follow
  // the column order below.
  void goals(std::string_view rows) {
    auto db = database::Connection::open(codex / "goals_1.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TABLE thread_goals (thread_id TEXT, goal_id TEXT, objective TEXT, status TEXT, "
                 "token_budget INTEGER,"
                 " tokens_used INTEGER, time_used_seconds INTEGER, updated_at_ms INTEGER);" +
                 std::string(rows)));
  }
};

// Inserts name just the columns they need and the others stay NULL. The plain threads are listed
// with archived, source and agent_path all NULL, so NULL must not filter a thread out.
constexpr std::string_view kFullTable =
    "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, updated_at INTEGER, cwd TEXT, "
    "name TEXT,"
    " title TEXT, archived INTEGER, agent_path TEXT, source TEXT, extra TEXT);";

// Doubles each single quote, as SQL needs inside a literal: a'b becomes 'a''b'.
std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.string()) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The pointer leads into the view's own list, so it is valid only while that view lives; null
// means the id is not listed.
const CodexThread* find(const CodexThreadsView& view, std::string_view id) {
  for (const auto& thread : view.threads) {
    if (thread.id == id) return &thread;
  }
  return nullptr;
}

TEST(ThreadsView, FilterLimitGoalsAndSessionFiles) {
  CodexHome h;
  const std::int64_t now = unix_now();
  std::string sql(kFullTable);
  // 201 recent top-level threads with no session file of their own.
  for (int i = 0; i < 201; ++i) {
    // The times run from 100000 for r0 to 100200 for r200, below the four threads with files and
    // far above the two old ones.
    sql += "INSERT INTO threads (id, rollout_path, updated_at, cwd) VALUES ('r" + std::to_string(i) + "', '" +
           (h.sessions / "none.jsonl").string() + "', " + std::to_string(100000 + i) + ", '/w');";
  }
  // Left out: archived, started as a sub-agent, an agent path of its own.
  sql += "INSERT INTO threads (id, rollout_path, updated_at, archived) VALUES ('arch', 'x', 900000, 1);";
  // The source only ends in "subagent", and that is enough to leave the thread out.
  sql +=
      "INSERT INTO threads (id, rollout_path, updated_at, source) VALUES ('sub', 'x', 900000, "
      "'vscode-subagent');";
  sql +=
      "INSERT INTO threads (id, rollout_path, updated_at, agent_path) VALUES ('agent', 'x', 900000, "
      "'/root/a');";
  // Old threads: one with a goal (listed although beyond the 200), one without (not listed).
  const auto done = h.sessions / "2026" / "done.jsonl";
  // The broken first line must be skipped without losing the completion after it.
  testing::write_file(
      done, "{partial\n" + event(now - 7200, "turn_complete", R"(,"last_agent_message":"all done")"));
  // Several rules meet in this row: a quote in the id, a NULL cwd, an empty name that falls back
  // to the title, and the agent path "/root", which still counts as top-level, unlike "/root/a".
  sql +=
      "INSERT INTO threads (id, rollout_path, updated_at, cwd, name, title, agent_path) VALUES "
      "('old''goal', " +
      quoted(done) + ", 5, NULL, '', 'Fallback title', '/root');";
  sql += "INSERT INTO threads (id, rollout_path, updated_at) VALUES ('old', 'x', 4);";
  // Session files that must not be read: outside sessions, through a link leaving it, not jsonl.
  const auto outside = h.home.path() / "outside.jsonl";
  // Each forbidden file holds an aborted turn, so reading one by mistake would show up as
  // "interrupted".
  testing::write_file(outside, event(now - 5, "turn_aborted"));
  fs::create_symlink(outside, h.sessions / "link.jsonl");
  testing::write_file(h.sessions / "notes.json", event(now - 5, "turn_aborted"));
  const auto live = h.sessions / "live.jsonl";
  testing::write_file(
      live, event(now - 30, "turn_started") + event(now - 20, "agent_message", R"(,"message":"working")"));
  sql += "INSERT INTO threads (id, rollout_path, updated_at, name) VALUES ('outside', " + quoted(outside) +
         ", 200001, '" + std::string(250, 'n') + "');";
  sql += "INSERT INTO threads (id, rollout_path, updated_at) VALUES ('link', " +
         quoted(h.sessions / "link.jsonl") + ", 200002);";
  sql += "INSERT INTO threads (id, rollout_path, updated_at) VALUES ('json', " +
         quoted(h.sessions / "notes.json") + ", 200003);";
  // The name is preferred to the title when both are set.
  sql += "INSERT INTO threads (id, rollout_path, updated_at, name, title) VALUES ('live', " + quoted(live) +
         ", 200004, 'Named', 'Titled');";
  h.state(sql);
  // The goal for "nowhere" belongs to no thread and must not add one to the view.
  h.goals(
      "INSERT INTO thread_goals VALUES ('old''goal','g1','Ship it','budget_limited',NULL,7,8,1700000000999);"
      "INSERT INTO thread_goals VALUES ('nowhere','g2','x','active',10,1,2,3);");

  const auto view = codex_threads_view(h.codex);
  ASSERT_TRUE(view) << view.error();
  // Not an equality, because the clock may tick between the two readings.
  EXPECT_GE(view->generated_at, now);
  // The total is taken before the limit but after the filter, so the three left-out threads are
  // not in it.
  EXPECT_EQ(view->total, 201u + 4u + 2u);  // recent, the four with files, the two old ones
  // The 200 are the four with files and r200 down to r5; r0 to r4 fall off.
  ASSERT_EQ(view->threads.size(), 201u);   // the 200 newest and the old thread with a goal
  EXPECT_EQ(view->threads.front().id, "live");
  // Order is newest first by updated_at, so the old thread with its 5 comes last.
  EXPECT_EQ(view->threads.back().id, "old'goal");
  // Counted in the total, yet not listed, for want of a goal.
  EXPECT_EQ(find(*view, "old"), nullptr);
  EXPECT_EQ(find(*view, "arch"), nullptr);
  EXPECT_EQ(find(*view, "sub"), nullptr);
  EXPECT_EQ(find(*view, "agent"), nullptr);

  // updatedAt is the database's 5, while observedAt comes from the session file. In the goal,
  // budget_limited becomes budgetLimited and 1700000000999 milliseconds become 1700000000 seconds,
  // rounded down.
  EXPECT_EQ(record::to_compact(view->threads.back()),
            R"({"id":"old'goal","title":"Fallback title","cwd":"","updatedAt":5,"observedAt":)" +
                std::to_string(now - 7200) +
                R"(,"status":"responded","evidence":"turn_complete","lastMessage":"all done",)"
                R"("goal":{"goalId":"g1","objective":"Ship it","status":"budgetLimited","tokenBudget":null,)"
                R"("tokensUsed":7,"timeUsedSeconds":8,"updatedAt":1700000000}})");
  const auto* running = find(*view, "live");
  EXPECT_EQ(running->title, "Named");
  EXPECT_EQ(running->status, "active");
  EXPECT_EQ(running->evidence, "recent_event");
  // The message at now - 20 is the newest event, so it sets the time and not the turn start ten
  // seconds before.
  EXPECT_EQ(running->observed_at, now - 20);
  EXPECT_EQ(running->last_message, "working");
  EXPECT_FALSE(running->goal);
  // r150 stands for the plain threads, whose session file does not exist. All four fall back to
  // the database time.
  for (const std::string_view id : {"outside", "link", "json", "r150"}) {
    const auto* thread = find(*view, id);
    ASSERT_NE(thread, nullptr) << id;
    EXPECT_EQ(thread->status, "unknown") << id;
    EXPECT_EQ(thread->evidence, "unavailable") << id;
    EXPECT_EQ(thread->observed_at, thread->updated_at) << id;
  }
  // The 250-character name is cut to 240.
  EXPECT_EQ(find(*view, "outside")->title, std::string(240, 'n'));
  EXPECT_EQ(find(*view, "r0"), nullptr);  // the 201st most recent of the plain ones
}

TEST(ThreadsView, OlderAndSmallerIndexes) {
  {
    CodexHome h;  // no state database: an empty view
    const auto view = codex_threads_view(h.codex);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->total, 0u);
    EXPECT_TRUE(view->threads.empty());
    // Built by hand with a set time, since a real view would carry the current one.
    EXPECT_EQ(record::to_compact(CodexThreadsView{7, 0, {}}), R"({"generatedAt":7,"total":0,"threads":[]})");
  }
  {
    CodexHome h;  // only the required columns; the newest database wins; no sessions folder
    fs::remove_all(h.sessions);
    // Neither this table nor the next has name, title, archived, agent_path or source, so the view
    // has to work without them.
    h.state(
        "CREATE TABLE threads (id TEXT, cwd TEXT, updated_at INTEGER, rollout_path TEXT);"
        "INSERT INTO threads VALUES ('a', '/w', 1, 'x');",
        "state_3.sqlite");
    h.state(
        "CREATE TABLE threads (id TEXT, cwd TEXT, updated_at INTEGER, rollout_path TEXT);"
        "INSERT INTO threads VALUES ('b', NULL, 2, 'x');"
        "INSERT INTO threads VALUES ('c', '/c', 3, 'x');",
        "state_12.sqlite");
    const auto view = codex_threads_view(h.codex);
    ASSERT_TRUE(view) << view.error();
    // Thread a is in state_3 only. Databases are not merged, so it does not count.
    EXPECT_EQ(view->total, 2u);
    ASSERT_EQ(view->threads.size(), 2u);
    EXPECT_EQ(view->threads[0].id, "c");
    // With no name or title column the title is empty text, and so is the NULL cwd below.
    EXPECT_EQ(view->threads[1].title, "");
    EXPECT_EQ(view->threads[1].cwd, "");
    EXPECT_EQ(view->threads[1].evidence, "unavailable");
  }
  {
    CodexHome h;
    // rollout_path is missing here. A lacking column and a lacking table give the same message.
    h.state("CREATE TABLE threads (id TEXT, cwd TEXT, updated_at INTEGER);");
    EXPECT_EQ(codex_threads_view(h.codex).error(), "Unsupported Codex task index. Update Codex and refresh.");
  }
  {
    CodexHome h;
    h.state("CREATE TABLE other (x);");
    EXPECT_EQ(codex_threads_view(h.codex).error(), "Unsupported Codex task index. Update Codex and refresh.");
  }
  {
    CodexHome h;
    testing::write_file(h.codex / "state_1.sqlite", std::string(4096, 'z'));
    const auto view = codex_threads_view(h.codex);
    ASSERT_FALSE(view);
    // The file is found by its name but has no SQLite header, and unlike a missing database that
    // is an error.
    EXPECT_NE(view.error().find("not a database"), std::string::npos) << view.error();
  }
}

TEST(ThreadsView, LongSessionFileDropsItsCutFirstLine) {
  CodexHome h;
  const std::int64_t now = unix_now();
  // The tail starts two bytes into a line that would otherwise give the last message.
  const std::string cut_line = "xx" + event(now - 7300, "agent_message", R"(,"message":"cut text")");
  std::string last = event(now - 7200, "turn_complete", R"(,"last_agent_message":"")");
  last.pop_back();  // the last line has no line feed
  // The size is to be 131072 + 2 bytes, so a tail of 131072 begins right after the "xx". The
  // filler takes up what the other two lines leave, its own line feed included.
  const std::size_t filler = 131072 + 2 - cut_line.size() - last.size();
  const std::string body = cut_line + std::string(filler - 1, 'f') + "\n" + last;
  const auto path = h.sessions / "long.jsonl";
  testing::write_file(path, body);
  // Guards that sum: if either event changes length and the filler is wrong, the cut would miss
  // its place and the test would prove nothing.
  ASSERT_EQ(fs::file_size(path), 131074u);
  h.state(std::string(kFullTable) + "INSERT INTO threads (id, rollout_path, updated_at) VALUES ('t', " +
          quoted(path) + ", 1);");
  const auto view = codex_threads_view(h.codex);
  ASSERT_TRUE(view) << view.error();
  ASSERT_EQ(view->threads.size(), 1u);
  EXPECT_EQ(view->threads[0].status, "responded");
  EXPECT_EQ(view->threads[0].observed_at, now - 7200);
  // Had the cut line been kept, this would be "cut text", as an empty completion does not clear an
  // earlier message.
  EXPECT_EQ(view->threads[0].last_message, "");
}

}  // namespace
}  // namespace larkspan::codex_threads_view
