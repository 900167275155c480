// What a test can see of another process's state through /proc.
#pragma once

#include <sys/types.h>

namespace larkspan::testing {

/// True when the process is gone or only a zombie waiting for its parent.
bool process_dead(pid_t pid);

}  // namespace larkspan::testing
