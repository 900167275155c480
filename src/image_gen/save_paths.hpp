// The save paths the user picked in the save dialog, each approved for 600
// seconds: `image_gen_save` writes only to a path approved here and uses the
// approval up. Process-wide, behind one lock; never touches a file.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace larkspan::image_gen {

/// Records the path text with the current time (a known path gets the new time),
/// after dropping every approval more than 599 whole seconds old.
void approve_save_path(std::string path);

/// Removes and reports the path's approval, after the same pruning.
bool consume_save_path(std::string_view path);

/// Replaces the clock of the registry (tests); an empty function restores the system clock.
void set_save_path_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace larkspan::image_gen
