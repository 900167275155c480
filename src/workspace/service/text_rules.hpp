// Character-level helpers of the workspace texts: cutting to a number of Unicode scalar
// values, trimming Unicode white space, decoding code points. Used by the service client,
// the protocol readers and the status. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::workspace::service {

/// The code points of UTF-8 text (an invalid byte counts as U+FFFD).
std::u32string decode_utf8(std::string_view text);
/// The first `limit` characters of the text.
std::string cut_chars(std::string_view text, std::size_t limit);
/// True for Unicode white space.
bool is_unicode_space(char32_t c);
/// The text without Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);

}  // namespace larkspan::workspace::service
