// How the program names itself to the desktop: its application name and the icon
// name of its desktop entry. Used by the notifications and the tray item.
#pragma once

#include <string_view>

namespace larkspan::platform {

inline constexpr std::string_view kDesktopAppName = "Larkspan";
inline constexpr std::string_view kDesktopIconName = "larkspan";

}  // namespace larkspan::platform
