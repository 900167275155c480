// A child process that dies by SIGKILL in the middle of some work, as a program killed with
// kill -9 does: whatever the work had made on disk stays, and its pid names a process gone.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace larkspan::testing {

/// Forks, runs `work` in the child and ends it there with SIGKILL (if `work` has not already);
/// waits for it. The child's pid, or -1 when it could not be forked or was not killed.
template <class Work>
pid_t run_killed_child(Work&& work) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::forward<Work>(work)();
    ::raise(SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? child : -1;
}

}  // namespace larkspan::testing
