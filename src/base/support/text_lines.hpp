// Splitting text into its lines, for readers of small line-based texts (signature files,
// command output). Views into the text: the caller keeps the text alive.
#pragma once

#include <string_view>
#include <vector>

namespace larkspan::text {

/// The lines without their line ends ("\n" or "\r\n"); a last empty line is dropped.
inline std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace larkspan::text
