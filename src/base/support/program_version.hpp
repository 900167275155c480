// The running program's version text, shown to the user and sent to the maker's
// service (update check, connection claims). Changed only by a release.
#pragma once

#include <string_view>

namespace larkspan {

inline constexpr std::string_view kProgramVersion = "0.5.96";

}  // namespace larkspan
