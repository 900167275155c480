// The program's version as the build system declares it (`project(... VERSION)` in
// CMakeLists.txt). Read by the start-up banner, `--version`, the crash report and
// the update check; the one place the version is written.
#pragma once

#include <string_view>

namespace larkspan::version {

/// "major.minor.patch", e.g. "0.5.96".
std::string_view current();

}  // namespace larkspan::version
