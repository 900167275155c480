// Stepping through UTF-8 text one character at a time, for code that measures or splits text by
// characters without decoding it. Never validates: an invalid lead byte counts as one character.
#pragma once

#include <cstddef>

namespace larkspan::text {

/// The length of the UTF-8 sequence a lead byte starts (1 for ASCII and for stray bytes).
constexpr std::size_t utf8_sequence_length(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

}  // namespace larkspan::text
