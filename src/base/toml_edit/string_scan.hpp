// Lexing shared by the editor's parser and the screens that read a text before toml++ does:
// the characters of bare keys, and where a string ends (strings and comments are the only
// contexts in which anything may be written).
#pragma once

#include <cstddef>
#include <string_view>

namespace larkspan::toml_edit::detail {

inline bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

/// Whether a multi-line string (`"""` or `'''`) opens at `at`.
inline bool opens_multi_line_string(std::string_view text, std::size_t at) {
  const char c = text[at];
  return text.substr(at, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
}

/// The position after the string that opens at `at` (a basic or literal string, single- or
/// multi-line); a single-line string cut by a line feed ends before it. `newline(position)`
/// hears of every line feed inside the string.
template <typename Newline>
std::size_t skip_string(std::string_view text, std::size_t at, Newline&& newline) {
  const char c = text[at];
  const bool multi = opens_multi_line_string(text, at);
  const std::string_view close = multi ? text.substr(at, 3) : text.substr(at, 1);
  std::size_t i = at + close.size();
  while (i < text.size()) {
    if (c == '"' && text[i] == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '\n') newline(i + 1);
      i += 2;
      continue;
    }
    if (text[i] == '\n') {
      if (!multi) return i;
      newline(i);
    }
    if (text.substr(i, close.size()) == close) {
      i += close.size();
      while (multi && i < text.size() && text[i] == c) ++i;  // up to two quotes before the closing ones
      return i;
    }
    ++i;
  }
  return i;
}

}  // namespace larkspan::toml_edit::detail
