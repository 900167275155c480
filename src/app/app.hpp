// Process entry of the back end: `larkspan` / `larkspan run` starts the program
// headless (or hands a second launch to the running instance),
// `larkspan invoke NAME JSON` calls a command of the running instance,
// `larkspan events` prints its pushed events. Owns the main thread's loop.
#pragma once

namespace larkspan::app {

/// Runs the program; the return value is the process exit code.
int run(int argc, char** argv);

}  // namespace larkspan::app
