// The single instance: the first launch holds the instance lock for its whole life (until its
// exit has ended its children and written its files) and serves the command bridge; a second
// launch hands its arguments over the bridge and ends. A lock held with no bridge answering is
// an instance still starting or already exiting (its bridge stops first, its lock goes last):
// the launch keeps trying both for a bounded time, and starts as the first instance once an
// exiting one has let the lock go. Called by the process entry only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/support/app_error.hpp"

namespace larkspan::app {

/// The lock of the first instance, held until it is dropped.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_;
};

/// How long a launch waits for an instance whose bridge does not answer: one still opening its
/// bridge, or one still exiting.
inline constexpr std::chrono::seconds kInstanceWait{30};

/// What a launch became: the first instance (the lock), or a launch handed to the running one.
struct LaunchRole {
  std::unique_ptr<InstanceLock> lock;  // empty: handed over, end with code 0
};

/// Takes the lock, or hands `args` (and `cwd`) to the running instance; waits at most `wait` for
/// an instance that neither answers nor lets its lock go. Fails when the lock file cannot be
/// opened or the wait ran out (the bridge's last error).
AppResult<LaunchRole> claim_instance(const std::vector<std::string>& args, const std::string& cwd,
                                     std::chrono::milliseconds wait = kInstanceWait);

}  // namespace larkspan::app
