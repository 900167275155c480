#include "app/app.hpp"
#include "base/runtime/process_signals.hpp"

int main(int argc, char** argv) {
  // First: a SIGTERM, SIGINT or SIGHUP that comes before the exit handler exists waits for it, and
  // then runs the exit clean-up, which gives Codex its own configuration back.
  larkspan::runtime::hold_exit_signals();
  return larkspan::app::run(argc, argv);
}
