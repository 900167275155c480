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

/// The holder started with a pipe on its standard input; -1 when it could not start.
pid_t start_holder(const fs::path& folder, const std::string& ending, int& go) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  runtime::ChildStart start;
  start.program = LK_CHILD_HOLDER;
  start.argv = {LK_CHILD_HOLDER, folder.string(), ending};
  start.streams = {pipe_fds[0], runtime::kNullDevice, runtime::kInheritStream};
  start.new_process_group = true;
  start.default_signals = true;
  const auto started = runtime::start_child(start);
  ::close(pipe_fds[0]);
  go = pipe_fds[1];
  return started ? *started : -1;
}

TEST(ChildWatcher, SupervisedChildrenEndWithTheProgramHoweverItEnds) {
  for (const std::string ending : {"killed", "exits", "aborts"}) {
    SCOPED_TRACE(ending);
    testing::TempHome home;
    LeftOvers left;
    int go = -1;
    const pid_t holder = start_holder(home.path(), ending, go);
    ASSERT_GT(holder, 0);
    left.pids.push_back(holder);
    const bool ready = testing::wait_until([&] { return fs::exists(home.path() / "ready"); });
    std::map<std::string, std::vector<pid_t>> started;
    for (const auto& c : kCases) {
      started[c.name] = pids_in(home.path() / c.name);
      left.pids.insert(left.pids.end(), started[c.name].begin(), started[c.name].end());
    }
    // Its watcher: the one child of the holder that is none of the cases'.
    std::vector<pid_t> others;
    for (const pid_t child : testing::children_of(holder)) {
      const bool a_case = std::any_of(started.begin(), started.end(), [&](const auto& c) {
        return !c.second.empty() && c.second[0] == child;
      });
      if (!a_case) others.push_back(child);
    }
    left.pids.insert(left.pids.end(), others.begin(), others.end());
    ASSERT_TRUE(ready);

    if (ending == "killed") {
      ::kill(holder, SIGKILL);
    } else {
      ASSERT_EQ(::write(go, "x", 1), 1);
    }
    ::close(go);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    runtime::child_reaped(holder);
    EXPECT_EQ(WIFEXITED(status), ending == "exits") << status;

    ASSERT_EQ(others.size(), 1u) << "the holder's watcher";
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_dead(others[0]); }))
        << "the watcher outlives its program";
    for (const auto& c : kCases) {
      const auto& pids = started[c.name];
      ASSERT_FALSE(pids.empty()) << c.name;
      for (auto pid = pids.begin() + (c.leader_gone ? 1 : 0); pid != pids.end(); ++pid) {
        if (c.ends) {
          EXPECT_TRUE(testing::wait_until([&] { return testing::process_dead(*pid); }))
              << c.name << " " << *pid;
        } else {
          EXPECT_TRUE(testing::process_untouched(*pid)) << c.name << " " << *pid;
        }
      }
    }
    runtime::child_released(holder);
  }
}

}  // namespace
}  // namespace larkspan
