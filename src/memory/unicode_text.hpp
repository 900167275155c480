// Character-level text rules of team memory: stepping through UTF-8 by Unicode scalar
// values, white space and letters or digits of any script, collapsing and limiting.
// Pure helpers for the memory modules; never fail, never allocate more than their result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::memory::unicode {

/// The byte length of the character starting at `at` (1 for a stray byte).
std::size_t char_length(std::string_view text, std::size_t at);
/// Number of characters (Unicode scalar values).
std::size_t char_count(std::string_view text);
/// True when the character is Unicode white space.
bool is_space(std::string_view character);
/// True when the character is a letter or a digit of any script.
bool is_letter_or_digit(std::string_view character);
/// The pieces of the text between runs of white space (no empty pieces).
std::vector<std::string_view> split_white(std::string_view text);
/// The pieces joined by one space: runs of white space become one, both ends trimmed.
std::string collapse(std::string_view text);
/// Removes trailing white space.
std::string_view trim_end(std::string_view text);
/// Removes leading white space.
std::string_view trim_start(std::string_view text);

}  // namespace larkspan::memory::unicode
