// The import of delivered threads against the scripted app-server: what each thread
// opens with, resumed threads, failed attempts and their limit, and an exit while a
// thread waits for its opening turn.
#include "workspace/receive/import.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/config/paths.hpp"
#include "base/runtime/runtime.hpp"
#include "support/binary_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::workspace::receive {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

/// The proxy step of a start with no outbound proxy set.
const codex_cli::ChildEnvPreparer kImportWithoutProxy = [](codex_cli::EnvList&) -> AppResult<void> {
  return {};
};

// Each test writes a scenario, runs an import against a fresh fake child, and then judges two
// records: the requests the child logged, and the inbox as reloaded from disk. The fake finds its
// scenario and its log through the environment variables below, so both files stay inside the
// temporary home.
class ImportTest : public ::testing::Test {
 protected:
  // Only .codex is made under the home. Leaving Documents/Codex out is what makes the first test
  // expect the home itself as the working folder.
  void SetUp() override {
    data_dir = home.data_dir();
    codex_home = home.path() / ".codex";
    fs::create_directories(data_dir);
    fs::create_directories(codex_home);
  }
  void scenario(const json::object& value) {
    // The unnamed stream is closed at the end of this statement, so the whole scenario is on disk
    // before a child is spawned. Opening it truncates, so a second call within a test replaces the
    // first scenario.
    std::ofstream(home.path() / "scenario.json") << json::serialize(value);
  }
  /// The requests after the start exchange.
  std::vector<json::object> requests() const {
    std::vector<json::object> out;
    // A log that does not exist yet reads as no requests, which lets the exit test poll before the
    // child has written anything. Logged lines without a method, such as an answer to a server
    // request, are left out too.
    std::ifstream file(home.path() / "requests.log");
    for (std::string line; std::getline(file, line);) {
      auto message = json::parse(line).as_object();
      if (message.contains("method") && message.at("method") != "initialize" &&
          message.at("method") != "initialized")
        out.push_back(std::move(message));
    }
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.emplace_back(r.at("method").as_string());
    return out;
  }
  /// Stores the threads, runs one import over the pending ones, and gives the inbox back.
  Inbox run_import(std::vector<InboxThread> threads) {
    Inbox inbox;
    // std::move is only a cast here; the thread's content moves inside the assignment, after the
    // key has been taken from thread.id.
    for (auto& thread : threads) inbox.threads[thread.id] = std::move(thread);
    EXPECT_TRUE(save_inbox(data_dir, inbox));
    auto child = spawn_app_server(LK_FAKE_APP_SERVER, kImportWithoutProxy);
    EXPECT_TRUE(child) << child.error();
    // The empty inbox makes a later threads.at(id) throw, so a child that did not start cannot
    // pass for an import that did nothing.
    if (!child) return {};
    // The pending threads are read back from disk, so pending_imports applies its own filter and
    // resets before the import sees them. The outcome also comes from disk, which tests what was
    // stored rather than what was held in memory.
    import_deliveries(data_dir, codex_home, pending_imports(data_dir), **child);
    stop_app_server(std::move(*child));
    return load_inbox(data_dir);
  }
  static InboxThread delivered(std::string id, std::optional<std::string> title,
                               std::optional<std::string> text) {
    InboxThread thread;
    thread.id = std::move(id);
    thread.title = std::move(title);
    thread.text = std::move(text);
    // A round of 0 would make pending_imports reset the attempts and the error, as the retry-round
    // test shows. With 1, a count set by a test, such as the 2 of t3, survives until the import.
    thread.retry_round = 1;
    return thread;
  }

  // Declared before the guards and paths because their initialisers call home.path(). Destruction
  // runs in reverse, so the folder outlives the variables that point into it.
  larkspan::testing::TempHome home;
  larkspan::testing::ScopedEnv scenario_env{"FAKE_APP_SCENARIO", (home.path() / "scenario.json").string()};
  larkspan::testing::ScopedEnv log_env{"FAKE_APP_LOG", (home.path() / "requests.log").string()};
  larkspan::testing::ScopedEnv path_env{
      "PATH", std::string("/usr/bin:/bin:") + (std::getenv("PATH") ? std::getenv("PATH") : "")};
  fs::path data_dir;
  fs::path codex_home;
};

// One child serves all four threads, so its thread ids run on from cx-1 to cx-4. A name is sent
// only for a title that is not blank, and a turn only when trimming leaves some text.
TEST_F(ImportTest, EachThreadOpensWithItsTrimmedTitleAndText) {
  scenario({});
  auto inbox = run_import({delivered("a-both", "  Kick-off ", " Read the plan. "),
                           delivered("b-blank-title", "   ", " Only text "),
                           delivered("c-title-only", " Title only ", std::nullopt),
                           delivered("d-empty", std::nullopt, "  ")});
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/start", "thread/name/set", "turn/start",  // a
                                                 "thread/start", "turn/start",  // b: no name
                                                 "thread/start", "thread/name/set", "turn/start",  // c
                                                 "thread/start"}));  // d: no turn
  // Positions in the log follow the list above: 0 to 2 belong to a, 3 and 4 to b, 5 to 7 to c, and
  // 8 to d.
  const auto sent = requests();
  const auto& start = sent[0].at("params").as_object();
  EXPECT_EQ(start.at("cwd").as_string(), home.path().string())
      << "the Codex home's parent without ~/Documents/Codex";
  EXPECT_EQ(start.at("approvalPolicy"), "never");
  EXPECT_EQ(start.at("sandbox"), "read-only");
  EXPECT_FALSE(start.contains("projectId"));
  // The name goes out exactly as delivered, spaces included; only the opening text is trimmed.
  // Comparing objects ignores the order of their keys.
  EXPECT_EQ(sent[1].at("params").as_object(), (json::object{{"threadId", "cx-1"}, {"name", "  Kick-off "}}));
  // Comparing the serialized form also pins the key order. Title and text are trimmed separately
  // and joined by a blank line, so "  Kick-off " and " Read the plan. " give "Kick-off\n\nRead the
  // plan.".
  EXPECT_EQ(
      json::serialize(sent[2].at("params")),
      R"({"threadId":"cx-1","input":[{"type":"text","text":"Kick-off\n\nRead the plan.","text_elements":[]}],)"
      R"("approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"}})");
  EXPECT_EQ(sent[4].at("params").at("input").at(0).at("text"), "Only text");
  EXPECT_EQ(sent[6].at("params").at("name"), " Title only ");
  EXPECT_EQ(sent[7].at("params").at("input").at(0).at("text"), "Title only");

  for (const char* id : {"a-both", "b-blank-title", "c-title-only"}) {
    const auto& thread = inbox.threads.at(id);
    EXPECT_TRUE(thread.opening_turn_done) << id;
    EXPECT_TRUE(thread.codex_thread_id) << id;
    EXPECT_EQ(thread.attempts, 0u) << id;
    EXPECT_FALSE(thread.last_error) << id;
  }
  // The emptiness is noticed after thread/start has answered, so the entry holds a Codex thread id
  // although the attempt failed and was counted.
  const auto& empty = inbox.threads.at("d-empty");
  EXPECT_EQ(empty.codex_thread_id, "cx-4") << "kept for the next attempt";
  EXPECT_FALSE(empty.opening_turn_done);
  EXPECT_EQ(empty.attempts, 1u);
  EXPECT_EQ(empty.last_error, "pushed thread has no content");
}

TEST_F(ImportTest, AStoredThreadIsResumedOrStartedOver) {
  auto done = delivered("done", "T", "x");
  done.codex_thread_id = "cx-old";
  // A completed turn listed after a failed one is enough to take the thread as opened, so no
  // second opening turn is sent.
  scenario(
      {{"turns", json::array{json::object{{"status", "failed"}}, json::object{{"status", "completed"}}}}});
  auto inbox = run_import({done});
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/resume", "thread/turns/list"})) << "no new turn";
  EXPECT_TRUE(inbox.threads.at("done").opening_turn_done);

  // The resume fails: a new thread in the same pass, no attempt counted.
  fs::remove(home.path() / "requests.log");
  // The log was removed so that methods() shows this run alone. The failed resume falls through to
  // the full opening of a new thread, and the stored cx-gone is replaced by cx-1, the first id of
  // the new child.
  auto lost = delivered("lost", "T", "x");
  lost.codex_thread_id = "cx-gone";
  scenario({{"fail", {{"thread/resume", {{"message", "no rollout found"}}}}}});
  inbox = run_import({lost});
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"thread/resume", "thread/start", "thread/name/set", "turn/start"}));
  const auto& thread = inbox.threads.at("lost");
  EXPECT_EQ(thread.codex_thread_id, "cx-1");
  EXPECT_TRUE(thread.opening_turn_done);
  EXPECT_EQ(thread.attempts, 0u);
}

TEST_F(ImportTest, FailedAttemptsAreCountedUpToTheLimit) {
  scenario({{"turnStatus", "failed"}, {"turnError", "model refused"}});
  auto third = delivered("t3", "T", "x");
  // The limit is three: this failure takes t3 from 2 to 3 and out of the pending list, while t1
  // goes from 0 to 1 and stays in it.
  third.attempts = 2;
  auto first = delivered("t1", "T", "x");
  auto inbox = run_import({first, third});
  EXPECT_EQ(inbox.threads.at("t1").attempts, 1u);
  EXPECT_EQ(inbox.threads.at("t1").last_error, "the opening turn ended as failed: model refused");
  const auto& given_up = inbox.threads.at("t3");
  EXPECT_EQ(given_up.attempts, 3u);
  EXPECT_TRUE(failed(given_up));
  EXPECT_TRUE(ready_to_file(given_up)) << "filed as it is, with its Codex thread";
  const auto pending = pending_imports(data_dir);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, "t1");

  // A failed start counts as an attempt; no Codex thread to keep.
  fs::remove(home.path() / "requests.log");
  scenario({{"fail", {{"thread/start", {{"message", "no model"}}}}}});
  // Unlike the empty thread of the first test, this one fails before any id was given, so there is
  // none to store.
  inbox = run_import({delivered("s", std::nullopt, "x")});
  EXPECT_EQ(inbox.threads.at("s").last_error, "thread/start: no model");
  EXPECT_FALSE(inbox.threads.at("s").codex_thread_id);
}

TEST_F(ImportTest, EntriesWithoutARetryRoundGetFreshAttempts) {
  auto old = delivered("old", "T", "x");
  old.retry_round = 0;
  old.attempts = 3;
  old.last_error = "earlier";
  Inbox inbox;
  inbox.threads["old"] = old;
  ASSERT_TRUE(save_inbox(data_dir, inbox));
  const auto pending = pending_imports(data_dir);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].attempts, 0u);
  EXPECT_EQ(pending[0].retry_round, 1u);
  // Read from disk, not from the returned list: pending_imports has also saved the reset entry.
  EXPECT_FALSE(load_inbox(data_dir).threads.at("old").last_error);

  // This records why no import could run without using up an attempt: the error is stored and the
  // count stays 0.
  mark_import_errors(data_dir, pending, "Codex CLI not found");
  const auto stored = load_inbox(data_dir).threads.at("old");
  EXPECT_EQ(stored.last_error, "Codex CLI not found");
  EXPECT_EQ(stored.attempts, 0u);
}

TEST_F(ImportTest, AnExitDuringTheOpeningTurnEndsTheWaitAndCostsNoAttempt) {
  const auto pid_file = home.path() / "app-server.pid";
  scenario({{"turnNeverEnds", true}, {"pidFile", pid_file.string()}});
  Inbox stored;
  for (const char* id : {"a", "b"}) stored.threads[id] = delivered(id, "T", "x");
  ASSERT_TRUE(save_inbox(data_dir, stored));
  // As the sync round runs it: on the blocking pool, which the exit then joins.
  auto importing = runtime::spawn_blocking([&] {
    auto child = spawn_app_server(LK_FAKE_APP_SERVER, kImportWithoutProxy);
    if (!child) return child.error();
    import_deliveries(data_dir, codex_home, pending_imports(data_dir), **child);
    stop_app_server(std::move(*child));
    return std::string();
  });
  // A last request of turn/start means the import is now waiting for a completion that never
  // comes. Stopping earlier would test a different moment.
  ASSERT_TRUE(larkspan::testing::wait_until([&] {
    const auto sent = methods();
    return !sent.empty() && sent.back() == "turn/start";
  })) << "the first thread never reached its opening turn";

  // The exit: the runtime's stop joins the pool while the turn can never finish.
  std::promise<void> stopped;
  // A thread's join has no time limit, so the promise supplies one: the test waits on the future
  // and joins only after it is set.
  auto stop_done = stopped.get_future();
  std::thread stopping([&stopped] {
    runtime::shutdown();
    stopped.set_value();
  });
  // Well inside the opening turn's 120 s, however loaded the machine.
  if (stop_done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the exit waited for the opening turn";
    // The stopping thread may be stuck for good. Destroying it while joinable would call
    // std::terminate, and a normal exit would run destructors under it, so it is detached and the
    // process leaves at once. _Exit need not flush stdio, hence the flush before it.
    stopping.detach();
    std::fflush(nullptr);
    std::_Exit(1);
  }
  stopping.join();
  EXPECT_EQ(importing.get(), "");

  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/start", "thread/name/set", "turn/start"}))
      << "the second thread is not started once the exit has begun";
  const auto inbox = load_inbox(data_dir);
  // The id was stored when the thread started, before its turn ended, so the next import can
  // resume it. Being cut off by the exit leaves neither an error nor a counted attempt.
  const auto& cut = inbox.threads.at("a");
  EXPECT_EQ(cut.attempts, 0u);
  EXPECT_FALSE(cut.last_error);
  EXPECT_FALSE(cut.opening_turn_done);
  EXPECT_EQ(cut.codex_thread_id, "cx-1") << "resumed at the next start";
  EXPECT_EQ(inbox.threads.at("b").attempts, 0u);
  EXPECT_EQ(pending_imports(data_dir).size(), 2u);
  // The app-server child was ended and reaped with the wait.
  std::ifstream pid_in(pid_file);
  // An unreadable pid file leaves 0 or less, which the assertion stops: kill with pid 0 would
  // address the test's own process group.
  pid_t pid = 0;
  pid_in >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. A child that ended but was not waited for would
  // still be found, so ESRCH proves that it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // The next runtime starts afresh: a child starts and answers again.
  auto again = spawn_app_server(LK_FAKE_APP_SERVER, kImportWithoutProxy);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)->request("thread/name/set", json::object{{"threadId", "cx-1"}, {"name", "T"}}));
}

}  // namespace
}  // namespace larkspan::workspace::receive
