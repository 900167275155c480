// Process entry of the back end: parses the command line and runs the
// program headless, forwards to a running instance, or prints events.
#pragma once

namespace larkspan::lib {

/// Runs the program; the return value is the process exit code.
int run(int argc, char** argv);

}  // namespace larkspan::lib
