// White space at the start of a text, found without looking at its end: the
// stream converters trim the front of buffers that keep growing, where a trim
// of both ends would scan the whole buffer each time. Header-only, no state.
#pragma once

#include <string_view>

#include "base/support/text.hpp"

namespace larkspan::proxy::leading_space {

/// The text without its leading white space (ASCII and Unicode), looking at
/// 64 bytes at a time.
inline std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    const std::string_view window = text.substr(0, 64);
    const std::string_view kept = text::trim(window);
    // A character cut by the window's end is left for the next window.
    const std::size_t blank =
        kept.empty() ? window.size() : static_cast<std::size_t>(kept.data() - window.data());
    if (blank == 0) break;
    text.remove_prefix(blank);
  }
  return text;
}

}  // namespace larkspan::proxy::leading_space
