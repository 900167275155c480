// The one check for a text that is about to name a file or a folder. Command
// handlers and settings readers call it before the text reaches a check of its
// own (an extension, a prefix) or the file system; it never touches a file.
#pragma once

#include <string_view>

namespace larkspan::path_text {

/// The reason a path text is refused.
inline constexpr std::string_view kNulRefused = "a path must not contain a NUL byte";

/// True when the file system would read the whole text: no NUL byte inside it.
/// A NUL ends the name the kernel sees, so a check made on the rest of the text
/// (".zip" at the end, a folder prefix) would not be a check on the path used.
constexpr bool is_whole(std::string_view text) { return text.find('\0') == std::string_view::npos; }

}  // namespace larkspan::path_text
