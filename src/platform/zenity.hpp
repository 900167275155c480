// The portal-free dialogs of a Linux desktop: `zenity`, when it is installed and a
// display is there, run as a child with its standard output read up to a bound and a
// time limit for the person answering. Called by the message and save-file dialogs on
// the thread that shows them; never runs a shell (every text is one argument).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace larkspan::platform {

/// True when `zenity` is found in PATH and DISPLAY or WAYLAND_DISPLAY names a display.
bool zenity_available();

/// How a zenity dialog ended.
struct ZenityResult {
  /// Its exit status (0 confirmed, 1 cancelled or closed).
  int exit_code = -1;
  /// Its standard output, at most 64 KiB.
  std::string output;
};

/// Runs zenity with `arguments` (its name not included) and waits up to `limit`; none
/// when it cannot be started, is stopped by a signal or is still open at the limit
/// (then it is killed).
std::optional<ZenityResult> run_zenity(const std::vector<std::string>& arguments,
                                       std::chrono::steady_clock::duration limit);

}  // namespace larkspan::platform
