// The user's configuration folder on the desktop (the XDG base directory), where the
// launch-at-login entry and the shell's own folder live. Called by those platform
// stand-ins; under a test home it never points outside that home.
#pragma once

#include <filesystem>

namespace larkspan::platform {

/// `$XDG_CONFIG_HOME` when it is an absolute path and no test home (LARKSPAN_TEST_HOME,
/// FENNICK_TEST_HOME, not blank) is set; `<home>/.config` otherwise.
std::filesystem::path user_config_dir();

}  // namespace larkspan::platform
