// Whether a process id names a process that still runs: the one reading behind every sweep
// that keeps what a running process may still be writing (atomic writes' temporaries, scratch
// folders).
#pragma once

namespace larkspan::config {

/// True while a process of that id exists and has not ended. A zombie (ended, its parent has
/// not collected it yet, as under a container's first process that collects none) or a
/// process being torn down does not run, though its id still answers a signal. A process of
/// another user runs. When its state cannot be read for another reason, it is taken to run.
bool process_runs(long long pid);

}  // namespace larkspan::config
