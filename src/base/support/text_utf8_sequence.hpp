// Stepping through UTF-8 text one character at a time, for code that measures or splits text by
// characters without decoding it. Never validates: an invalid lead byte counts as one character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspan::text {

/// The length of the UTF-8 sequence a lead byte starts (1 for ASCII and for stray bytes).
constexpr std::size_t utf8_sequence_length(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

/// The first `limit` characters of `text` (all of it when shorter); never cuts a sequence.
constexpr std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    at += utf8_sequence_length(static_cast<unsigned char>(text[at]));
  }
  return at < text.size() ? text.substr(0, at) : text;
}

/// `text` cut to its first `limit` characters, with "…" appended when anything was cut.
inline std::string clip_chars(std::string_view text, std::size_t limit) {
  const auto head = first_chars(text, limit);
  if (head.size() == text.size()) return std::string(text);
  std::string clipped(head);
  clipped += "…";
  return clipped;
}

}  // namespace larkspan::text
