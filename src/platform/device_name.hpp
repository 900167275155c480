// This computer's device name as the sync features show and send it: the computer name
// (COMPUTERNAME, else the host name) without a ".local" ending, checked for characters a
// device name may not hold. Used by the session sync and the skills sync; reads only the
// environment and the host name.
#pragma once

#include <string>
#include <string_view>

namespace larkspan::platform {

/// The name every sync shows for a computer whose own name is no usable device name.
inline constexpr std::string_view kFallbackDeviceName = "Mac";

/// This computer's name, or the fallback when it is no usable device name.
std::string device_name();
/// Valid UTF-8, not empty, no white space at either end, not starting with ".", and
/// without "/", "\", ":" or control characters.
bool is_usable_device_name(std::string_view name);

}  // namespace larkspan::platform
