// Local CLI tasks: the task store and its file, the process runner's limits, the
// drivers with a fake Claude Code, the MCP tool definitions and Codex's MCP entry.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include "base/runtime/exit_signal.hpp"
#include "base/runtime/process_signals.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_text.hpp"
#include "codex/config/local_cli_mcp_entry.hpp"
#include "local_cli_tasks/driver.hpp"
#include "local_cli_tasks/mcp_tools.hpp"
#include "local_cli_tasks/process.hpp"
#include "local_cli_tasks/store.hpp"
#include "platform/scratch_folder.hpp"
#include "support/exit_once_written.hpp"
#include "support/linked_state_file.hpp"
#include "support/process_state.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::local_cli_tasks {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::read_file;
using testing::write_file;

// Builds a small valid task. Two calls with the same id and CLI give equal requests, which the
// repeat-submission check relies on, and the one file's content is 13 bytes long, the size the
// store is later expected to report.
Start request(std::string id, LocalCliKind cli = LocalCliKind::Claude) {
  Start s;
  s.request_id = std::move(id);
  s.cli = cli;
  s.objective = "review";
  s.files = {{"a.cpp", "int main() {}"}};
  return s;
}

/// A runner that holds its task until stopped (or released), then ends "cancelled" or "ok".
struct HeldRunner {
  // Shared with the lambda that runner() returns, so the flag outlives this struct:
  // HeldRunner{}.runner() is used on a temporary, and the held task still reads a live flag.
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  TaskRunner runner() const {
    return
        [release = release](const Start&, const std::shared_ptr<StopSignal>& stop,
                            const std::shared_ptr<std::atomic<std::uint64_t>>& counter) -> driver::Outcome {
          // Counted before the wait, so a test can see 7 output bytes while the task is still
          // running.
          counter->fetch_add(7);
          while (!stop->is_set() && !release->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          // Stop is tested before the answer is given, so a task that was both released and
          // stopped ends "cancelled".
          if (stop->is_set()) return std::unexpected(std::string("cancelled"));
          return driver::Answer{"ok", "/bin/fake"};
        };
  }
};

// Polls for a state that another thread or process brings about: up to 400 tries, 10 ms apart, so
// about 4 seconds plus the time the predicate takes. It returns on the first success, so a
// generous limit costs a passing test nothing.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An id that is not in the list reads as Failed. A wait for Cancelled or Succeeded therefore
// cannot pass on a task that has vanished, and the waits for "no longer Running" are followed by a
// check of the listed task itself.
LocalCliTaskStatus status_of(LocalCliTaskStore& store, const std::string& id) {
  for (const auto& t : store.list_tasks()) {
    if (t.id == id) return t.status;
  }
  return LocalCliTaskStatus::Failed;
}

// Each test gets a home folder of its own, and file() only names the path without creating
// anything. The stores are locals of the test bodies, so they are destroyed before the home they
// write to.
class LocalCliStoreTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path file() const { return home.data_dir() / "local-cli-tasks.json"; }
};

// Opening a store only reads: with no file there is no task, no enabled CLI and still no file
// afterwards. The first save comes with set_enabled.
TEST_F(LocalCliStoreTest, MissingFileStartsEmptyAndWritesNothing) {
  auto store = LocalCliTaskStore::open(file());
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->list_tasks().empty());
  EXPECT_TRUE((*store)->enabled_clis().empty());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ((*store)->submit_task(request("r1")).error(), "cli_disabled");
  // The input is out of order and names Kimi twice; the setting is kept without duplicates and in
  // a fixed order, so {Kimi, Claude, Kimi} becomes claude, kimi both in memory and in the file.
  ASSERT_TRUE((*store)->set_enabled({LocalCliKind::Kimi, LocalCliKind::Claude, LocalCliKind::Kimi}));
  EXPECT_EQ((*store)->enabled_clis(), (std::vector<LocalCliKind>{LocalCliKind::Claude, LocalCliKind::Kimi}));
  // The whole file is compared byte for byte, so a change to the key order or the compact form
  // shows up here.
  EXPECT_EQ(read_file(file()), R"({"settings":{"enabled":["claude","kimi"]},"jobs":[]})");
}

// Requests beyond a limit all get the same error, kInvalidTask, and start nothing. The held runner
// keeps the one accepted request from looking for a real CLI.
TEST_F(LocalCliStoreTest, RequestLimits) {
  auto store = LocalCliTaskStore::open(file(), HeldRunner{}.runner());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->set_enabled({LocalCliKind::Claude}));
  auto blank = request("r");
  blank.objective = "   ";
  auto long_id = request(std::string(101, 'x'));
  auto many = request("r");
  many.files.assign(25, TaskFileSnapshot{"p", ""});
  auto long_path = request("r");
  long_path.files = {{std::string(1025, 'p'), "x"}};
  auto too_big = request("r");
  // 131,072 + 131,073 = 262,145 bytes, one more than the request named exact below, which is
  // accepted with 262,144.
  too_big.files = {{"a", std::string(131'072, 'a')}, {"b", std::string(131'073, 'b')}};
  for (const auto& bad : {blank, long_id, many, long_path, too_big}) {
    EXPECT_EQ((*store)->submit_task(bad).error(), kInvalidTask);
  }
  auto exact = request("exact");
  exact.files = {{"a", std::string(131'072, 'a')}, {"b", std::string(131'072, 'b')}};
  // The accepted task is now held by a runner that nobody releases. The disconnect that follows
  // stops it, so it is not left waiting when the store goes away.
  EXPECT_TRUE((*store)->submit_task(exact));
  (*store)->mark_disconnected();
}

// One store is led through a whole sequence in which each step depends on the one before: two
// tasks fill the running slots, a cancel and a disabled CLI free them, a third task succeeds, and
// its record is then edited to look like one cut off by a crash.
TEST_F(LocalCliStoreTest, AdmissionIdempotenceCancelAndRestart) {
  HeldRunner held;
  {
    // The inner scope destroys this store before its file is edited and opened again below, so two
    // stores never work on that file at once.
    auto opened = LocalCliTaskStore::open(file(), held.runner());
    ASSERT_TRUE(opened);
    auto& store = **opened;
    ASSERT_TRUE(store.set_enabled({LocalCliKind::Claude, LocalCliKind::Kimi}));
    auto first = store.submit_task(request("one"));
    ASSERT_TRUE(first);
    // submit_task does not wait for the runner: the record it returns is already Running, with the
    // size and the SHA-256 of each file (64 hex digits) in place of a result.
    EXPECT_EQ(first->status, LocalCliTaskStatus::Running);
    EXPECT_EQ(first->files[0].bytes, 13u);
    EXPECT_EQ(first->files[0].sha256.size(), 64u);
    // A repeated request with the same id and the same content returns the existing task, so a
    // client may safely send it again without starting a second run.
    auto again = store.submit_task(request("one"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    // The same id with other content is a conflict. Answering with the old task would hide that
    // the new objective was never run.
    auto changed = request("one");
    changed.objective += "!";
    EXPECT_EQ(store.submit_task(changed).error(), "request_id_conflict");
    auto second = store.submit_task(request("two", LocalCliKind::Kimi));
    ASSERT_TRUE(second);
    // The limit counts tasks of every CLI together: one Claude task and one Kimi task are running,
    // and a second Claude task is refused.
    EXPECT_EQ(store.submit_task(request("three")).error(), "two_tasks_already_running");
    // The 7 comes from the runner's counter while the task runs, so the list shows live progress
    // and not just the count at the end.
    EXPECT_TRUE(eventually([&] { return store.list_tasks()[0].output_bytes == 7; }));

    auto cancelled = store.cancel_task(first->id);
    ASSERT_TRUE(cancelled);
    // Cancelling only asks the task to stop, so the returned record is still Running; the runner
    // has yet to notice. That record also shows 0 output bytes although the list has just shown 7,
    // so live progress has to be read from list_tasks.
    EXPECT_EQ(cancelled->status, LocalCliTaskStatus::Running);
    EXPECT_EQ(cancelled->output_bytes, 0u);
    EXPECT_TRUE(eventually([&] { return status_of(store, first->id) == LocalCliTaskStatus::Cancelled; }));
    // Index 0 is the first task submitted while the second still runs, so the list has the oldest
    // task first.
    EXPECT_EQ(store.list_tasks()[0].error, "cancelled");
    EXPECT_EQ(store.cancel_task("nope").error(), "unknown_task");

    // Switching Kimi off stops its task; the history keeps running tasks only after clearing.
    ASSERT_TRUE(store.set_enabled({LocalCliKind::Claude}));
    // Only the settings changed here, with no call to cancel_task, yet the Kimi task ends as a
    // cancelled one does.
    EXPECT_TRUE(eventually([&] { return status_of(store, second->id) == LocalCliTaskStatus::Cancelled; }));
    // Both slots are free again, so the request that was refused above is now admitted under the
    // same id.
    auto third = store.submit_task(request("three"));
    ASSERT_TRUE(third);
    // The two cancelled tasks go and the running one stays, which leaves exactly one. The checks
    // of index 0 below rely on that.
    ASSERT_TRUE(store.clear_finished());
    ASSERT_EQ(store.list_tasks().size(), 1u);
    held.release->store(true);
    EXPECT_TRUE(eventually([&] { return status_of(store, third->id) == LocalCliTaskStatus::Succeeded; }));
    EXPECT_EQ(store.list_tasks()[0].result, "ok");
    EXPECT_EQ(store.list_tasks()[0].binary, "/bin/fake");
    // While disconnected the store refuses new tasks, even though Claude is enabled and a slot is
    // free.
    store.mark_disconnected();
    EXPECT_EQ(store.submit_task(request("four")).error(), "local_cli_disconnected");
    store.mark_connected();
  }
  // A task left "running" in the file (a killed process) reads back interrupted.
  auto text = read_file(file());
  const auto at = text.find("\"succeeded\"");
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of "succeeded" with its two quotes. Only one task is left in the file, so the
  // first match is that task's status.
  text.replace(at, 11, "\"running\"");
  write_file(file(), text);
  auto reopened = LocalCliTaskStore::open(file(), held.runner());
  ASSERT_TRUE(reopened);
  // Nothing in a new process can still be running a task from the file, so open turns "running"
  // into Interrupted and saves that at once, as the next check of the file's text shows.
  EXPECT_EQ((*reopened)->list_tasks()[0].status, LocalCliTaskStatus::Interrupted);
  EXPECT_NE(read_file(file()).find("\"interrupted\""), std::string::npos);
}

TEST_F(LocalCliStoreTest, HistoryFullAndDamagedFile) {
  // The history is written straight to the file as 100 finished tasks, with no need to run any of
  // them.
  Store full;
  full.settings.enabled = {LocalCliKind::Claude};
  for (int i = 0; i < 100; ++i) {
    LocalCliTask t;
    t.id = std::to_string(i);
    t.request_id = "r" + std::to_string(i);
    t.status = LocalCliTaskStatus::Succeeded;
    full.jobs.push_back(t);
  }
  write_file(file(), record::to_compact(full));
  auto store = LocalCliTaskStore::open(file(), HeldRunner{}.runner());
  ASSERT_TRUE(store);
  // Old finished tasks are not dropped to make room: at 100 entries a new request is refused, even
  // with nothing running, until the user clears the history.
  EXPECT_EQ((*store)->submit_task(request("new")).error(),
            "task_history_full: clear finished tasks in Doctor");
  ASSERT_TRUE((*store)->clear_finished());
  EXPECT_TRUE((*store)->list_tasks().empty());

  // A CLI name the store does not know makes the whole file count as damaged. The store then opens
  // with defaults, and the file is renamed so that its content is kept and the next save cannot
  // overwrite it.
  write_file(file(), R"({"settings":{"enabled":["gemini"]},"jobs":[]})");
  auto damaged = LocalCliTaskStore::open(file());
  ASSERT_TRUE(damaged);
  EXPECT_TRUE((*damaged)->enabled_clis().empty());
  EXPECT_FALSE(fs::exists(file()));
  bool aside = false;
  // The end of the set-aside name is not fixed, so the folder is searched by prefix.
  for (const auto& entry : fs::directory_iterator(home.data_dir())) {
    aside = aside || entry.path().filename().string().starts_with("local-cli-tasks.json.corrupt-");
  }
  EXPECT_TRUE(aside);
}

// Describes a run of /bin/sh with the given script. The stop signal and the counter are shared
// pointers, so a test can send a stop or read the count from outside the run. The 5 second default
// keeps a script that hangs from blocking the test program.
CliInvocation shell(std::string script, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  CliInvocation run;
  run.program = "/bin/sh";
  run.args = {"-c", std::move(script)};
  run.working_dir = fs::temp_directory_path();
  run.time_limit = limit;
  run.stop = std::make_shared<StopSignal>();
  run.output_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return run;
}

// Covers each way a run can end. Output of exactly 131,072 bytes passes and one byte more fails
// with "output_limit", so the limit is inclusive.
TEST(LocalCliProcess, LimitsStopsAndExitCodes) {
  auto at_limit = shell("head -c 131072 /dev/zero | tr '\\0' a");
  auto ok = run_cli(at_limit);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->stdout_text.size(), 131'072u);

  auto over = shell("head -c 131073 /dev/zero | tr '\\0' a");
  EXPECT_EQ(run_cli(over).error(), "output_limit");
  // Compared with at least, not equal: the counter holds what was read, and a read may take in
  // more than the byte that crossed the limit.
  EXPECT_GE(over.output_counter->load(), 131'073u);

  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. It goes to stderr and the script
  // exits with 0, so stderr is checked as well as stdout, and success does not excuse it.
  auto bad_utf8 = shell("printf '\\377' >&2");
  EXPECT_EQ(run_cli(bad_utf8).error(), "invalid_utf8_output");

  auto slow = shell("sleep 30", std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_cli(slow).error(), "timed_out");
  // The script would sleep for 30 seconds. Ending within 5 shows that the child was ended at its
  // 300 ms limit and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  auto stopped = shell("echo never > started.txt");
  // The stop is sent before the run begins, and the run must still see it and end "cancelled".
  stopped.stop->send();
  EXPECT_EQ(run_cli(stopped).error(), "cancelled");

  // A non-zero exit is not an error of run_cli: the caller gets both streams with success set to
  // false and decides what they mean. cat also shows that stdin arrives and is closed, since it
  // would not end otherwise.
  auto failing = shell("cat; echo err >&2; exit 1");
  failing.stdin_bytes = "in";
  auto ran = run_cli(failing);
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->success);
  EXPECT_EQ(ran->stdout_text, "in");
  EXPECT_EQ(ran->stderr_text, "err\n");
}

// The program's exit ends a running agent at once, however long its own limit: the run ends
// "cancelled" and the agent's group with it.
TEST(LocalCliProcess, TheProgramsExitCancelsARunningAgent) {
  const larkspan::testing::TempHome home;
  const auto pid_file = home.path() / "agent-child.pid";
  // The shell starts a sleep in the background, records its id and waits. The id is that of the
  // agent's child, so its death shows that the whole group was ended and not just the shell.
  auto waiting = shell("sleep 600 & echo $! > '" + pid_file.string() + "'; wait", std::chrono::seconds(90));
  // Set up before run_cli, since that call blocks this thread until the run is over.
  testing::ExitOnceWritten exiting(pid_file);
  const auto started = std::chrono::steady_clock::now();
  const auto ran = run_cli(waiting);
  const auto took = std::chrono::steady_clock::now() - started;
  exiting.join();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "cancelled");
  EXPECT_LT(took, std::chrono::seconds(60)) << "well inside the run's own 90 s";
  const pid_t agent_child = std::stoi(read_file(pid_file));
  // The child's death is not instant after the run returns, so it gets up to 500 x 10 ms, about 5
  // seconds.
  for (int i = 0; i < 500 && !larkspan::testing::process_dead(agent_child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(larkspan::testing::process_dead(agent_child));
  // Once exiting, no new agent starts.
  runtime::begin_exit();
  EXPECT_EQ(run_cli(shell("echo never")).error(), "cancelled");
}

// The program ignores SIGPIPE from its first line: a child that exits without reading an input
// larger than a pipe holds ends its run with the write's error, and the program goes on.
TEST(LocalCliProcess, AChildThatStopsReadingFailsTheRunWithTheWriteError) {
  // With SIGPIPE ignored, a write to a pipe without a reader fails with EPIPE instead of ending
  // the process. The setting holds for the whole process, not just for this test.
  runtime::ignore_broken_pipe_signal();
  // Three ways to stop reading: exit at once, exit after 10 bytes, and close stdin while staying
  // alive. All of them exit with 0, so a good exit code does not hide that the task was never
  // fully delivered.
  for (const char* script : {"exit 0", "head -c 10 > /dev/null; exit 0", "exec 0<&-; sleep 0.2"}) {
    auto run = shell(script);
    // 4 << 20 is 4,194,304 bytes. A smaller input could fit in the pipe's buffer, and the write
    // would then succeed even though nobody reads it.
    run.stdin_bytes = std::string(4u << 20, 'x');
    const auto ran = run_cli(run);
    ASSERT_FALSE(ran) << script;
    EXPECT_EQ(ran.error(), std::strerror(EPIPE)) << script;
  }
}

// The agent holds its three pipes and nothing else of the program.
TEST(LocalCliProcess, TheAgentHoldsOnlyItsOwnStreams) {
  testing::TempHome home;
  // Descriptors that a child could inherit are open in this process while the agent starts.
  // Without them the test would pass even if the runner passed descriptors on.
  testing::InheritableDescriptors held;
  ASSERT_GE(held.listener(), 0);
  // The input is read before the listing, so it never meets a closed pipe.
  auto run = shell("cat > /dev/null; exec " + testing::write_descriptor_lister(home.path()).string());
  run.stdin_bytes = "task";
  const auto ran = run_cli(run);
  ASSERT_TRUE(ran) << ran.error();
  // Shows that the listing really ran and that stdin is a pipe. An empty listing would have no
  // extra descriptors either and would pass the next check for the wrong reason.
  EXPECT_NE(ran->stdout_text.find(" 0 -> pipe:"), std::string::npos) << ran->stdout_text;
  EXPECT_EQ(testing::extra_descriptors(ran->stdout_text), "") << ran->stdout_text;
}

// An agent that closes its input before reading the task: the write of the task fails, and
// no SIGPIPE reaches this process (a test program does not ignore it as the program does).
TEST(LocalCliProcess, AnAgentThatClosesItsInputLeavesTheCallerStanding) {
  auto run = shell("exec 0<&-; sleep 0.3");
  run.stdin_bytes = std::string(4 << 20, 't');
  // Either outcome is accepted, since what matters is that this process is still here to look at
  // it. If the run fails, the reason has to be the broken pipe.
  const auto ran = run_cli(run);
  if (!ran) {
    EXPECT_NE(ran.error().find("Broken pipe"), std::string::npos) << ran.error();
  }
}

// What an agent leaves behind in a session of its own ends with its run: when the run finishes,
// and when it is stopped.
TEST(LocalCliProcess, AGrandchildInASessionOfItsOwnEndsWithTheRun) {
  testing::TempHome home;
  const auto pid_file = home.path() / "grandchild.pid";
  // setsid puts the grandchild in a new session, out of reach of a signal to the agent's process
  // group. It writes its id before exec, which keeps the id, so the file names the sleeping
  // process. The loop holds the agent back until the id is on disk; otherwise "exit 0" could end
  // the run before there was anything to check.
  const std::string leave = "setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 60' &\n" +
                            "while [ ! -s " + pid_file.string() + " ]; do sleep 0.01; done\n";
  for (const bool stopped : {false, true}) {
    // A file left from the first pass would satisfy both the script's loop and the stopper at
    // once, with the id of a process that is already dead.
    std::filesystem::remove(pid_file);
    auto run = shell(leave + (stopped ? "sleep 60" : "exit 0"));
    std::thread stopper;
    if (stopped) {
      // run_cli blocks this thread, so the stop has to come from another one, and only once the
      // grandchild exists.
      stopper = std::thread([&] {
        eventually([&] { return fs::exists(pid_file) && !read_file(pid_file).empty(); });
        run.stop->send();
      });
    }
    const auto ran = run_cli(run);
    if (stopper.joinable()) stopper.join();
    // A stopped run gives an error and a finished one gives output; the grandchild has to be gone
    // in both cases.
    EXPECT_EQ(ran.has_value(), !stopped) << (ran ? "" : ran.error());
    const auto text = read_file(pid_file);
    ASSERT_FALSE(text.empty()) << stopped;
    const pid_t grandchild = std::stoi(text);
    EXPECT_TRUE(eventually([&] { return testing::process_dead(grandchild); })) << stopped;
    // If the check failed, this ends the grandchild so that its 60 second sleep does not outlast
    // the test.
    if (!testing::process_dead(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

// An answer needs a successful exit, valid JSON, the subtype "success", is_error false and a
// result string that is not blank. Each failing case breaks one of these and expects an error of
// its own kind.
TEST(LocalCliDriver, ClaudeOutputInterpretation) {
  struct Case {
    const char* stdout_text;
    bool success;
    const char* expected;  // answer, or failure text prefix
    bool ok;
  };
  const Case cases[] = {
      {R"({"type":"result","subtype":"success","is_error":false,"result":"ok"})", true, "ok", true},
      {R"({"type":"result","subtype":"success","is_error":true,"result":"ok"})", true,
       R"(cli_failed: {"type":"result","subtype":"success","is_error":true,"result":"ok"})", false},
      {R"({"type":"result","subtype":"error_max_turns","is_error":false,"result":"ok"})", true,
       "cli_failed: ", false},
      {R"({"type":"result","subtype":"success","is_error":false,"result":5})", true, "missing_cli_result",
       false},
      {R"({"type":"result","subtype":"success","is_error":false,"result":" \n"})", true,
       "empty_cli_result: E", false},
      {"not json", true, "invalid_cli_response: ", false},
      {"x", false, "cli_failed: /bin/claude\nE\nx", false},
  };
  for (const auto& c : cases) {
    // The "E" is the stderr text, which makes it visible where stderr enters an error: after
    // "empty_cli_result: ", and between the program's path and stdout when the exit failed, as in
    // "cli_failed: /bin/claude\nE\nx".
    const auto out = driver::interpret_output(LocalCliKind::Claude, CliOutput{c.stdout_text, "E", c.success},
                                              "/bin/claude");
    if (c.ok) {
      ASSERT_TRUE(out) << c.stdout_text;
      EXPECT_EQ(out->text, c.expected);
    } else {
      ASSERT_FALSE(out) << c.stdout_text;
      EXPECT_TRUE(out.error().starts_with(c.expected)) << out.error();
    }
  }
}

constexpr std::string_view kFakeClaude = R"(#!/bin/sh
if [ "$1" = "--help" ]; then
  if [ -n "$FAKE_HELP_SLEEP" ]; then
    : > "$(dirname "$0")/help-started"
    sleep "$FAKE_HELP_SLEEP"
  fi
  echo "--safe-mode --tools --strict-mcp-config --no-session-persistence --permission-mode --output-format"
  exit 0
fi
dir=$(dirname "$0")
: > "$dir/args.txt"
for a in "$@"; do printf '[%s]\n' "$a" >> "$dir/args.txt"; done
cat > "$dir/stdin.txt"
if [ -n "$FAKE_KILL_PID" ]; then kill -9 "$FAKE_KILL_PID"; exit 0; fi
if [ -n "$FAKE_SLEEP" ]; then sleep "$FAKE_SLEEP"; fi
echo '{"type":"result","subtype":"success","is_error":false,"result":"ok"}'
)";

// Runs the real driver from end to end: the CLI is found below the home folder, checked, started
// through the store, and its answer ends up in the task's record.
TEST_F(LocalCliStoreTest, FakeClaudeRunsTheSnapshotTask) {
  const auto fake = home.path() / ".claude/local/claude";
  write_file(fake, kFakeClaude);
  // The file is written as plain text, so it needs the execute permission before it can be
  // started.
  fs::permissions(fake, fs::perms::owner_all);
  const auto probe = driver::probe_cli(LocalCliKind::Claude);
  EXPECT_TRUE(probe.ready) << probe.detail.value_or("");
  EXPECT_EQ(probe.path, fake.string());
  EXPECT_EQ(probe.max_input_bytes, 262'144u);

  auto opened = LocalCliTaskStore::open(file());
  ASSERT_TRUE(opened);
  auto& store = **opened;
  ASSERT_TRUE(store.set_enabled({LocalCliKind::Claude}));
  auto task = store.submit_task(request("fake"));
  ASSERT_TRUE(task) << task.error();
  ASSERT_TRUE(eventually([&] { return status_of(store, task->id) != LocalCliTaskStatus::Running; }));
  const auto done = store.list_tasks()[0];
  EXPECT_EQ(done.status, LocalCliTaskStatus::Succeeded) << done.error.value_or("");
  EXPECT_EQ(done.result, "ok");
  EXPECT_EQ(done.binary, fake.string());
  const auto args = read_file(fake.parent_path() / "args.txt");
  // The tools flag is followed by an empty argument, seen as [], so the agent is started with an
  // empty list of tools.
  EXPECT_NE(args.find("[--tools]\n[]\n[--strict-mcp-config]"), std::string::npos) << args;
  // The agent receives the objective and the files as one compact JSON object on stdin. The
  // request id and the CLI's name are not part of it.
  EXPECT_EQ(read_file(fake.parent_path() / "stdin.txt"),
            R"({"objective":"review","files":[{"path":"a.cpp","content":"int main() {}"}]})");

  // A cancelled run ends the agent.
  testing::ScopedEnv sleep_env("FAKE_SLEEP", "30");
  auto slow = store.submit_task(request("slow"));
  ASSERT_TRUE(slow);
  ASSERT_TRUE(eventually([&] {
    return fs::exists(fake.parent_path() / "args.txt") &&
           read_file(fake.parent_path() / "stdin.txt").size() > 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(store.cancel_task(slow->id));
  // The agent would sleep for 30 seconds, far longer than the 4 or so this wait allows, so the
  // task can only get here by being stopped.
  EXPECT_TRUE(eventually([&] { return status_of(store, slow->id) == LocalCliTaskStatus::Cancelled; }));
}

// A stop that lands while a candidate's help check runs ends the task "cancelled" at once: the
// check is not waited out, and its own failure (here its time limit) is not the task's.
TEST_F(LocalCliStoreTest, AStopDuringTheCandidateCheckCancelsTheTask) {
  const auto fake = home.path() / ".claude/local/claude";
  write_file(fake, kFakeClaude);
  fs::permissions(fake, fs::perms::owner_all);
  auto opened = LocalCliTaskStore::open(file());
  ASSERT_TRUE(opened);
  auto& store = **opened;
  ASSERT_TRUE(store.set_enabled({LocalCliKind::Claude}));
  // Only the script's help branch reads this variable, so the task is held in the check that comes
  // before the agent's run.
  testing::ScopedEnv help_sleep("FAKE_HELP_SLEEP", "30");
  auto task = store.submit_task(request("stopped-while-resolving"));
  ASSERT_TRUE(task) << task.error();
  // The script creates this file just before it sleeps, so the cancel is certain to land while the
  // help check is under way.
  ASSERT_TRUE(eventually([&] { return fs::exists(fake.parent_path() / "help-started"); }));
  ASSERT_TRUE(store.cancel_task(task->id));
  ASSERT_TRUE(eventually([&] { return status_of(store, task->id) != LocalCliTaskStatus::Running; }));
  const auto done = store.list_tasks()[0];
  EXPECT_EQ(done.status, LocalCliTaskStatus::Cancelled);
  EXPECT_EQ(done.error, "cancelled");
  EXPECT_FALSE(fs::exists(fake.parent_path() / "args.txt")) << "the agent was run";
}

// The program's exit while a task's agent runs cuts the run, and that is no end of the task:
// the file keeps it "running", and the next start finds it there and marks it interrupted.
TEST_F(LocalCliStoreTest, AnExitDuringATaskRecordsNoEndAndTheNextStartMarksItInterrupted) {
  const auto fake = home.path() / ".claude/local/claude";
  write_file(fake, kFakeClaude);
  fs::permissions(fake, fs::perms::owner_all);
  testing::ScopedEnv sleep_env("FAKE_SLEEP", "600");
  std::string id;
  {
    auto opened = LocalCliTaskStore::open(file());
    ASSERT_TRUE(opened);
    auto& store = **opened;
    ASSERT_TRUE(store.set_enabled({LocalCliKind::Claude}));
    auto task = store.submit_task(request("cut"));
    ASSERT_TRUE(task) << task.error();
    id = task->id;
    // stdin.txt is written by the agent itself, so the exit begins when the agent has already been
    // started with the task and not during the help check.
    testing::ExitOnceWritten exiting(fake.parent_path() / "stdin.txt");
    exiting.join();
    // Up to 6000 x 10 ms, about a minute, against the agent's sleep of 600 seconds: reaching zero
    // means the run was cut and did not finish by itself.
    for (int i = 0; i < 6000 && store.running_count() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(store.running_count(), 0u) << "the exit ended the run";
  }
  // Read once the store is destroyed, so it also shows that closing the store writes no end for
  // the task.
  const auto left = json::parse(read_file(file())).at("jobs").at(0).as_object();
  EXPECT_EQ(json_text::compact(left.at("status")), R"("running")") << json_text::compact(left);
  EXPECT_TRUE(left.at("error").is_null()) << json_text::compact(left);

  auto reopened = LocalCliTaskStore::open(file());
  ASSERT_TRUE(reopened);
  const auto tasks = (*reopened)->list_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, id);
  EXPECT_EQ(tasks[0].status, LocalCliTaskStatus::Interrupted);
  // Interrupted is told by the status alone; no error text is made up for a task whose end nobody
  // saw.
  EXPECT_FALSE(tasks[0].error);
}

// The proxy's stop at the exit stops the running tasks: one whose agent still answers records
// no end either (not "cancelled"), and the next start marks it interrupted.
TEST_F(LocalCliStoreTest, ATaskTheExitStopsRecordsNoEndEvenWhenItsAgentAnswers) {
  // A runner that gives a full answer after the stop instead of "cancelled". It shows that the
  // exit decides what is recorded, not the runner's outcome.
  const TaskRunner answers_when_stopped =
      [](const Start&, const std::shared_ptr<StopSignal>& stop,
         const std::shared_ptr<std::atomic<std::uint64_t>>&) -> driver::Outcome {
    while (!stop->is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return driver::Answer{"late", "/bin/fake"};
  };
  {
    auto opened = LocalCliTaskStore::open(file(), answers_when_stopped);
    ASSERT_TRUE(opened);
    auto& store = **opened;
    ASSERT_TRUE(store.set_enabled({LocalCliKind::Claude}));
    ASSERT_TRUE(store.submit_task(request("stopped")));
    // The exit has to begin before the stop is sent. The runner returns within milliseconds of the
    // stop, and the store must by then know that the program is exiting, or it would record an
    // end.
    runtime::begin_exit();
    store.mark_disconnected();
    // Kept in a variable and asserted only after the shutdown: a failing ASSERT returns from the
    // test at once and would leave the exit signal set for the tests that follow.
    const bool ended = eventually([&] { return store.running_count() == 0; });
    runtime::shutdown();  // the next runtime starts with a fresh exit signal
    ASSERT_TRUE(ended);
  }
  const auto left = json::parse(read_file(file())).at("jobs").at(0).as_object();
  EXPECT_EQ(json_text::compact(left.at("status")), R"("running")") << json_text::compact(left);
  auto reopened = LocalCliTaskStore::open(file());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->list_tasks().at(0).status, LocalCliTaskStatus::Interrupted);
}

/// The folders in `temp` named as scratch folders are.
std::vector<fs::path> scratch_folders_in(const fs::path& temp) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(temp))
    if (entry.path().filename().string().starts_with(".tmp")) out.push_back(entry.path());
  return out;
}

// kill -9 while a task's agent runs: the program never removes the task's scratch folder; the
// next start does, since the run that made it is gone.
TEST_F(LocalCliStoreTest, AFolderLeftByAKilledRunIsRemovedAtTheNextStart) {
  const auto fake = home.path() / ".claude/local/claude";
  write_file(fake, kFakeClaude);
  fs::permissions(fake, fs::perms::owner_all);
  const auto temp = home.path() / "tmp";
  fs::create_directories(temp);
  // Points the temporary folder at an empty one inside the test's home, so the count below sees no
  // other program's folders.
  testing::ScopedEnv tmpdir("TMPDIR", temp.string());
  // The block runs in a child process, so getpid gives the child's id and the kill leaves the test
  // program alone. The _Exit(0) is reached only if the kill did not happen, and then the expected
  // signal is missing and the test fails.
  EXPECT_EXIT(
      {
        // The agent kills the program as soon as it has the task.
        ::setenv("FAKE_KILL_PID", std::to_string(::getpid()).c_str(), 1);
        (void)driver::run(request("killed"), std::make_shared<StopSignal>(),
                          std::make_shared<std::atomic<std::uint64_t>>(0));
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const auto left = scratch_folders_in(temp);
  ASSERT_EQ(left.size(), 1u) << "the killed run's folder is left";
  EXPECT_TRUE(fs::is_directory(left[0] / ".git"));

  // The marker in the folder names a process that no longer exists, so the sweep removes the
  // folder and counts it.
  EXPECT_EQ(platform::remove_left_scratch_folders(), 1u);
  EXPECT_TRUE(scratch_folders_in(temp).empty());
}

// The start's sweep removes nothing but folders of this user's runs that are gone: not a live
// run's, not one without its marker or with a linked one, not a link, not another name; and
// what a removed folder links to stays.
TEST(LocalCliScratch, TheSweepRemovesOnlyFoldersOfGoneRuns) {
  testing::TempHome home;
  const auto temp = home.path() / "tmp";
  fs::create_directories(temp);
  testing::ScopedEnv tmpdir("TMPDIR", temp.string());
  // A process that has ended and been reaped: its id names no process.
  pid_t gone = 0;
  char true_name[] = "true";
  char* argv[] = {true_name, nullptr};
  ASSERT_EQ(::posix_spawnp(&gone, "true", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // Until it is waited for, an ended child remains as a zombie and its id still names a process.
  // Only after this call does the id stand for a run that is gone.
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  // A marker is the process id, a space, the process's start time and a newline.
  const std::string gone_marker = std::to_string(gone) + " 1\n";
  // Makes a folder with access for its owner only, and a marker when one is given, so that each
  // case below differs from a removable folder in a single point.
  auto folder = [&](const std::string& name, std::optional<std::string> marker) {
    fs::create_directories(temp / name);
    fs::permissions(temp / name, fs::perms::owner_all);
    if (marker) write_file(temp / name / platform::kScratchMarkerName, *marker);
    return temp / name;
  };

  auto live = platform::ScratchFolder::create();
  ASSERT_TRUE(live) << live.error();
  const auto own_marker = read_file(live->path() / platform::kScratchMarkerName);
  // The live folder's marker starts with this process's own id, which is cut out at the first
  // space and used for the next case.
  const auto own_pid = own_marker.substr(0, own_marker.find(' '));
  const auto reused = folder(".tmpReUsed", own_pid + " 1\n");  // this id, another start time
  const auto plain_gone = folder(".tmpGone01", gone_marker);
  const auto with_link = folder(".tmpGone02", gone_marker);
  const auto outside = home.path() / "outside";
  write_file(outside / "keep.txt", "mine");
  // Removing this folder must delete the link itself and not go through it; the check of keep.txt
  // at the end shows that.
  fs::create_directory_symlink(outside, with_link / "link");
  const auto no_marker = folder(".tmpNoMark", std::nullopt);
  const auto bad_marker = folder(".tmpBadMrk", "not a marker\n");
  const auto linked_marker = folder(".tmpLnkMrk", std::nullopt);
  write_file(home.path() / "marker", gone_marker);
  // The marker's text alone would allow removal, but it is read through a link, so the folder
  // stays.
  fs::create_symlink(home.path() / "marker", linked_marker / platform::kScratchMarkerName);
  const auto target = home.path() / "target";
  write_file(target / platform::kScratchMarkerName, gone_marker);
  // The name fits and the folder behind it holds a valid marker of a gone process, yet the entry
  // is a link, so neither the link nor its target may go.
  fs::create_directory_symlink(target, temp / ".tmpLinked");
  // The name has eight characters after ".tmp" where the removable ones have six, so it does not
  // count as a scratch folder's name.
  const auto long_name = folder(".tmpLongName", gone_marker);
  write_file(temp / ".tmpAFile0", gone_marker);

  // The three are reused, plain_gone and with_link. The first goes although its process id is
  // alive, because the start time 1 does not match that process.
  EXPECT_EQ(platform::remove_left_scratch_folders(), 3u);
  for (const auto& removed : {reused, plain_gone, with_link}) EXPECT_FALSE(fs::exists(removed)) << removed;
  for (const auto& kept : {live->path(), no_marker, bad_marker, linked_marker, long_name})
    EXPECT_TRUE(fs::is_directory(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(temp / ".tmpLinked"));
  EXPECT_EQ(read_file(target / platform::kScratchMarkerName), gone_marker);
  EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
  EXPECT_TRUE(fs::is_regular_file(temp / ".tmpAFile0"));
}

// A task file that cannot be read fails the store with its path and the reason.
TEST_F(LocalCliStoreTest, AnUnreadableFileIsItsPathAndTheReason) {
  const auto elsewhere = home.path() / "elsewhere.json";
  const struct {
    const char* label;
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {"a folder", [&] { fs::create_directories(file()); }, "not a regular file"},
      {"a link to nothing", [&] { fs::create_symlink(elsewhere, file()); },
       std::error_code(ENOENT, std::generic_category()).message()},
  };
  for (const auto& c : cases) {
    fs::create_directories(home.data_dir());
    // Clears what the previous case planted. remove_all deletes a link without following it, and
    // the folder above must exist before the next link can be made.
    fs::remove_all(file());
    c.plant();
    auto opened = LocalCliTaskStore::open(file());
    ASSERT_FALSE(opened) << c.label;
    // The whole message is compared. For the dangling link the reason is the system's own text for
    // ENOENT, so the link is followed and its missing target is not taken for a missing task file.
    EXPECT_EQ(opened.error(), file().string() + ": " + c.reason) << c.label;
  }
}

// The task file linked from a dotfiles folder through two links: read through them, and every
// save goes to the file they lead to, the links left in place.
// A chain ending anywhere but at a regular file fails the store, and nothing is saved over it.
TEST_F(LocalCliStoreTest, ALinkedFileIsReadAndSavedThroughItsLinks) {
  const auto elsewhere = home.path() / "dotfiles";
  for (const auto& end : testing::link_ends()) {
    SCOPED_TRACE(end.name);
    const auto target =
        testing::link_through_chain(file(), elsewhere, end, R"({"settings":{"enabled":["kimi"]},"jobs":[]})");
    const auto first_link = fs::read_symlink(file());
    // The names beside the real file are compared again after each step, so a temporary file or a
    // set-aside copy left in the user's folder would be noticed.
    const auto before = testing::names_in(elsewhere / "real");
    auto opened = LocalCliTaskStore::open(file());
    EXPECT_EQ(fs::read_symlink(file()), first_link);
    // At an end that cannot be read, open must fail with the link's own path in front, and leave
    // the links and the folder behind them as they were.
    if (!end.readable()) {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().starts_with(file().string() + ": ")) << opened.error();
      EXPECT_EQ(testing::names_in(elsewhere / "real"), before);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)->enabled_clis(), std::vector<LocalCliKind>{LocalCliKind::Kimi});
    ASSERT_TRUE((*opened)->set_enabled({LocalCliKind::Claude}));
    EXPECT_EQ(fs::read_symlink(file()), first_link);
    // The second link of the chain is checked too: a save that replaced it with a regular file
    // would leave the first link intact and still cut off the real file.
    EXPECT_EQ(fs::read_symlink(elsewhere / "local-cli-tasks.json"), target);
    EXPECT_EQ(read_file(target), R"({"settings":{"enabled":["claude"]},"jobs":[]})");
    EXPECT_EQ(testing::names_in(elsewhere / "real"), before);

    // A damaged one: a copy goes aside here, and the next save replaces what the links lead to.
    const std::string damaged_text = R"({"settings":{"enabled":["gemini"]},"jobs":[]})";
    write_file(target, damaged_text);
    auto damaged = LocalCliTaskStore::open(file());
    ASSERT_TRUE(damaged) << damaged.error();
    EXPECT_TRUE((*damaged)->enabled_clis().empty());
    EXPECT_EQ(fs::read_symlink(file()), first_link);
    // Unlike an unlinked damaged file, which is renamed, the file behind the links stays where it
    // is until the next save.
    EXPECT_EQ(read_file(target), damaged_text);
    const auto here = testing::names_in(home.data_dir());
    // The two names are the link and the copy; the link has the shorter name and is expected
    // first.
    ASSERT_EQ(here.size(), 2u);
    EXPECT_TRUE(here[1].starts_with("local-cli-tasks.json.corrupt-")) << here[1];
    EXPECT_EQ(read_file(home.data_dir() / here[1]), damaged_text);
    ASSERT_TRUE((*damaged)->set_enabled({LocalCliKind::Kimi}));
    EXPECT_EQ(read_file(target), R"({"settings":{"enabled":["kimi"]},"jobs":[]})");
    EXPECT_EQ(testing::names_in(elsewhere / "real"), before);
    // Removed so that the next round finds two names here again and not three.
    fs::remove(home.data_dir() / here[1]);
  }
}

TEST(LocalCliDriver, KimiConfigurationCheck) {
  testing::TempHome home;
  const auto kimi = home.path() / "kimi-home";
  testing::ScopedEnv env("KIMI_CODE_HOME", kimi.string());
  // No configuration at all is no problem; only what is present can be refused.
  EXPECT_FALSE(driver::kimi_config_problem().has_value());
  // The table is empty and still refused: the key's presence decides, not whether a server is
  // listed.
  write_file(kimi / "config.toml", "model = \"x\"\nmcpServers = {}\n");
  EXPECT_EQ(driver::kimi_config_problem(),
            "unsupported_cli_config: Kimi mcpServers; snapshot tasks require no custom hooks, plugins or MCP "
            "servers");
  // Puts back an accepted configuration, so that the plugins folder is the only thing left to
  // object to. The folder is empty, and its existence is enough.
  write_file(kimi / "config.toml", "model = \"x\"\n");
  fs::create_directories(kimi / "plugins");
  EXPECT_EQ(driver::kimi_config_problem(), "unsupported_cli_config: " + (kimi / "plugins").string());
  // The plugins folder is still there, yet the error is about the file, so a configuration that
  // cannot be parsed is reported first.
  write_file(kimi / "config.toml", "= broken");
  EXPECT_EQ(driver::kimi_config_problem(), (kimi / "config.toml").string() + ": invalid Kimi configuration");
}

TEST(LocalCliMcp, FourToolsInOrderWithHints) {
  const auto tools = mcp::tool_definitions();
  ASSERT_EQ(tools.size(), 4u);
  const char* names[] = {"local_cli_inventory", "local_cli_start", "local_cli_status", "local_cli_cancel"};
  // The order is part of what is checked, and the checks below pick the tools by index: 0 is the
  // inventory, 1 the start, 2 the status.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(tools[i].at("name").as_string(), names[i]);
  EXPECT_EQ(json::serialize(tools[0].at("annotations")), R"({"readOnlyHint":true,"openWorldHint":false})");
  EXPECT_EQ(json::serialize(tools[1].at("annotations")),
            R"({"readOnlyHint":false,"destructiveHint":false,"openWorldHint":true})");
  // The files are optional, so a task may consist of an objective alone. The comparison is on
  // serialized text, so it also fixes the order of the keys.
  EXPECT_EQ(json::serialize(tools[1].at("inputSchema").at("required")), R"(["requestId","cli","objective"])");
  EXPECT_EQ(json::serialize(tools[1].at("inputSchema").at("properties").at("files").at("items")),
            R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},)"
            R"("required":["path","content"],"additionalProperties":false})");
  EXPECT_EQ(json::serialize(tools[2].at("inputSchema")),
            R"({"type":"object","properties":{"id":{"type":"string"}},"additionalProperties":false})");
  EXPECT_TRUE(
      std::string(tools[1].at("description").as_string()).ends_with("retained until user clears them."));
}

TEST(LocalCliMcpEntry, InstallRefreshAndRemove) {
  const std::string base = "http://127.0.0.1:15721/u/lkdev_rtk_" + std::string(64, 'a') + "/v1";
  // The entry's address is derived from the proxy's base address: the final /v1 gives way to
  // /local-cli/mcp and the part that names the user stays. The install below passes the base with
  // a slash at its end, which must not change the result.
  const std::string url = "http://127.0.0.1:15721/u/lkdev_rtk_" + std::string(64, 'a') + "/local-cli/mcp";
  auto installed = codex_config::install_mcp_entry("", base + "/");
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_NE(installed->find("[mcp_servers.larkspan-local-cli]"), std::string::npos) << *installed;
  EXPECT_NE(installed->find("url = \"" + url + "\"\nstartup_timeout_sec = 20\ntool_timeout_sec = 30"),
            std::string::npos)
      << *installed;
  // Without a base address the same function removes the entry. No mcp_servers table is left
  // behind when ours was the only one in it.
  auto removed = codex_config::install_mcp_entry(*installed, std::nullopt);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->find("mcp_servers"), std::string::npos);

  // This entry has our name but an address of another form, which marks it as the user's.
  // Installing is refused instead of overwriting it, and removing returns the text unchanged.
  const std::string user = "[mcp_servers.larkspan-local-cli]\nurl = \"https://example.com/mcp\"\n";
  auto refused = codex_config::install_mcp_entry(user, base);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("A user-owned larkspan-local-cli MCP entry already exists"),
            std::string::npos);
  EXPECT_EQ(codex_config::install_mcp_entry(user, std::nullopt).value(), user);

  const std::string other = "[mcp_servers.other]\nurl = \"x\"\n";
  // The entry is recognised by its address, even without the timeouts that an install writes. It
  // is removed and the neighbouring entry stays.
  auto kept = codex_config::install_mcp_entry(
      other + "\n[mcp_servers.larkspan-local-cli]\nurl = \"" + url + "\"\n", std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("[mcp_servers.other]"), std::string::npos);
  EXPECT_EQ(kept->find("larkspan-local-cli"), std::string::npos);
  // Here mcp_servers is an array, so there is no table to add an entry to and installing fails.
  // Removing finds nothing of ours and gives the text back as it was.
  EXPECT_FALSE(codex_config::install_mcp_entry("mcp_servers = [1]\n", base));
  EXPECT_EQ(codex_config::install_mcp_entry("mcp_servers = [1]\n", std::nullopt).value(),
            "mcp_servers = [1]\n");
}

}  // namespace
}  // namespace larkspan::local_cli_tasks
