// Opening URLs and paths with the desktop's default handler (Linux stand-in for
// the window shell's opener): the program named in LARKSPAN_OPENER, else
// `xdg-open`, started with the target as its one argument. Called by the link
// and folder commands. Never runs a shell: the target is one argv entry.
#pragma once

#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::platform {

/// The environment variable that names the opener program instead of `xdg-open`.
inline constexpr const char* kOpenerVariable = "LARKSPAN_OPENER";

/// Opens the URL or path and waits for the opener to hand it over; a missing
/// opener or a non-zero exit is an error.
AppResult<void> open_with_default_handler(std::string_view target);

}  // namespace larkspan::platform
