// A program's children when the program ends, each way it can end: what it supervises ends with
// it (a group leader with its group, also once the leader was reaped), what it let go of and what
// is the user's to keep stays, and the watcher that ended them is gone as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/runtime/child_start.hpp"
#include "support/binary_child.hpp"
#include "support/process_state.hpp"
#include "support/temp_home.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

/// The holder's cases (see holder/child_holder.cpp) and whether what runs of them ends with it.
struct Expected {
  const char* name;
  bool ends;
  bool leader_gone;  // its leader ended and was reaped before: only its child is left to see
};

constexpr Expected kCases[] = {
    {"group", true, false},        // a supervised group leader and the child it started
    {"alone", true, false},        // a supervised child in the program's own group
    {"reaped", true, true},        // what a supervised leader left in its group once it was reaped
    {"released", false, true},     // the same, let go of by the program
    {"kept", false, false},        // the user's to keep (the opener's), a group leader and its child
    {"kept-alone", false, false},  // the user's to keep without a group (the installer)
};

std::vector<pid_t> pids_in(const fs::path& file) {
  std::istringstream text(testing::read_file(file));
  std::vector<pid_t> out;
  for (pid_t pid = 0; text >> pid;) out.push_back(pid);
  return out;
}

/// Everything a run started, ended at the end of the case whatever it showed.
struct LeftOvers {
  std::vector<pid_t> pids;
  ~LeftOvers() {
    for (const pid_t pid : pids) {
      if (!testing::process_dead(pid)) ::kill(pid, SIGKILL);
    }
  }
};

/// The holder started with a pipe on its standard input and its standard output (where it logs)
/// in `log`; -1 when it could not start.
pid_t start_holder(const fs::path& folder, const std::string& ending, int& go, const fs::path& log) {
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return -1;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::close(log_fd);
    return -1;
  }
  runtime::ChildStart start;
  start.program = LK_CHILD_HOLDER;
  start.argv = {LK_CHILD_HOLDER, folder.string(), ending};
  start.streams = {pipe_fds[0], log_fd, runtime::kInheritStream};
  start.new_process_group = true;
  start.default_signals = true;
  const auto started = runtime::start_child(start);
  ::close(pipe_fds[0]);
  ::close(log_fd);
  go = pipe_fds[1];
  return started ? *started : -1;
}

bool is_child_of(pid_t parent, pid_t pid) {
  const auto children = testing::children_of(parent);
  return std::find(children.begin(), children.end(), pid) != children.end();
}

/// A holder that has started all its cases, with what each started and the holder's watcher;
/// everything it started is ended at the end of the case whatever it showed.
struct RunningHolder {
  testing::TempHome home;
  LeftOvers left;
  int go = -1;
  pid_t pid = -1;
  std::map<std::string, std::vector<pid_t>> started;
  pid_t watcher = -1;

  explicit RunningHolder(const std::string& ending) {
    pid = start_holder(home.path(), ending, go, log_path());
    if (pid <= 0) return;
    left.pids.push_back(pid);
    const bool ready = testing::wait_until([&] { return fs::exists(home.path() / "ready"); });
    for (const auto& c : kCases) {
      started[c.name] = pids_in(home.path() / c.name);
      left.pids.insert(left.pids.end(), started[c.name].begin(), started[c.name].end());
    }
    if (!ready) return;
    watcher = watcher_other_than(-1);
  }
  ~RunningHolder() {
    if (go >= 0) ::close(go);
    if (pid > 0) runtime::child_released(pid);
  }
  RunningHolder(const RunningHolder&) = delete;
  RunningHolder& operator=(const RunningHolder&) = delete;

  fs::path log_path() const { return home.path() / "holder.log"; }
  std::string log() const { return testing::read_file(log_path()); }

  /// The holder's one child that is none of the cases' and not `gone`; -1 while there is not
  /// exactly one.
  pid_t watcher_other_than(pid_t gone) {
    std::vector<pid_t> others;
    for (const pid_t child : testing::children_of(pid)) {
      const bool a_case = std::any_of(started.begin(), started.end(), [&](const auto& c) {
        return !c.second.empty() && c.second[0] == child;
      });
      if (!a_case && child != gone) others.push_back(child);
    }
    if (others.size() != 1) return -1;
    if (std::find(left.pids.begin(), left.pids.end(), others[0]) == left.pids.end()) {
      left.pids.push_back(others[0]);
    }
    return others[0];
  }

  /// Waits for the holder's end (as its parent, which reaps it).
  int reap() {
    ::close(go);
    go = -1;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    runtime::child_reaped(pid);
    return status;
  }

  /// The holder has ended: its watcher is gone, and with it what the holder supervised.
  void expect_children_ended_with_it() {
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_dead(watcher); }))
        << "the watcher outlives its program";
    for (const auto& c : kCases) {
      const auto& pids = started[c.name];
      ASSERT_FALSE(pids.empty()) << c.name;
      for (auto p = pids.begin() + (c.leader_gone ? 1 : 0); p != pids.end(); ++p) {
        if (c.ends) {
          EXPECT_TRUE(testing::wait_until([&] { return testing::process_dead(*p); })) << c.name << " " << *p;
        } else {
          EXPECT_TRUE(testing::process_untouched(*p)) << c.name << " " << *p;
        }
      }
    }
  }
};

TEST(ChildWatcher, SupervisedChildrenEndWithTheProgramHoweverItEnds) {
  for (const std::string ending : {"killed", "exits", "aborts"}) {
    SCOPED_TRACE(ending);
    RunningHolder holder(ending);
    ASSERT_GT(holder.pid, 0);
    ASSERT_GT(holder.watcher, 0) << "the holder's watcher";

    if (ending == "killed") {
      ::kill(holder.pid, SIGKILL);
    } else {
      ASSERT_EQ(::write(holder.go, "x", 1), 1);
    }
    const int status = holder.reap();
    EXPECT_EQ(WIFEXITED(status), ending == "exits") << status;
    holder.expect_children_ended_with_it();
  }
}

// The watcher is a process like any other: a kill -9 of it is seen by the program, which reaps
// it, says so and starts one that holds everything still supervised, again and again; a kill -9
// of the program then ends them all as before.
TEST(ChildWatcher, AKilledWatcherIsReplacedByOneThatTakesOverEverySupervisedChild) {
  RunningHolder holder("killed");
  ASSERT_GT(holder.pid, 0);
  ASSERT_GT(holder.watcher, 0) << "the holder's watcher";

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const pid_t killed = holder.watcher;
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    pid_t next = -1;
    EXPECT_TRUE(testing::wait_until([&] {
      next = holder.watcher_other_than(killed);
      return next > 0 && !is_child_of(holder.pid, killed);
    })) << "the killed watcher is reaped (no zombie of the holder's) and a new one runs";
    ASSERT_GT(next, 0);
    EXPECT_TRUE(testing::process_untouched(next));
    // The new one takes over the group, the one alone and the group of the reaped leader, neither
    // the released one nor the kept ones. The first replacement comes at once and the warning names
    // both watchers; the second, soon after, comes after a pause, with the new one not yet known.
    const std::string ended = "child watcher (pid " + std::to_string(killed) +
                              ") ended (killed by signal 9)" +
                              (round == 1 ? ": a new one (pid " + std::to_string(next) + ") takes over" : "");
    EXPECT_TRUE(testing::wait_until([&] { return holder.log().find(ended) != std::string::npos; }))
        << holder.log();
    EXPECT_NE(holder.log().find("takes over 3 supervised children"), std::string::npos) << holder.log();
    holder.watcher = next;
  }
  for (const auto& c : kCases) {
    for (const pid_t pid : holder.started[c.name]) {
      if (pid != holder.started[c.name][0] || !c.leader_gone) {
        EXPECT_TRUE(testing::process_untouched(pid)) << "ended with a watcher: " << c.name << " " << pid;
      }
    }
  }

  ::kill(holder.pid, SIGKILL);
  const int status = holder.reap();
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  holder.expect_children_ended_with_it();
}

}  // namespace
}  // namespace larkspan
