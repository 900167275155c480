// Opening URLs and paths with the desktop's default handler (Linux stand-in for
// the window shell's opener): the program named in LARKSPAN_OPENER, else
// `xdg-open`, started with the target as its one argument. Called by the link
// and folder commands, some of them on the main queue: never waits long for the
// opener and never runs a shell (the target is one argv entry).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::platform {

/// The environment variable that names the opener program instead of `xdg-open`.
inline constexpr const char* kOpenerVariable = "LARKSPAN_OPENER";

/// How long the opener is waited for, and by whom.
struct OpenerLimits {
  /// The caller waits this long for the opener's verdict, so a quick failure (no
  /// handler for the link) reaches it; only while no other opener is still running.
  std::chrono::steady_clock::duration hand_over_wait = std::chrono::milliseconds(500);
  /// An opener still running after this is killed (what it started is left alone).
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(60);
  /// Openers running at once; beyond it a new target is refused.
  std::size_t max_running = 16;
};

/// Starts the opener on the target. When it exits within the hand-over wait its
/// status is the answer (a non-zero exit is an error); otherwise the target counts
/// as handed over and the opener is waited for on the shared runtime, which logs
/// its end and kills it at the time limit. A missing opener is an error.
AppResult<void> open_with_default_handler(std::string_view target, const OpenerLimits& limits = {});

/// Openers started and not yet ended.
std::size_t openers_running();

}  // namespace larkspan::platform
