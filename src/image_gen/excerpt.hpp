// Cutting outside texts for error messages: at most a number of bytes without
// splitting a character, and counting characters. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspan::image_gen {

/// The text (invalid UTF-8 replaced, credentials it carries masked) cut to at most `max_bytes` bytes at a
/// character boundary.
std::string excerpt(std::string_view text, std::size_t max_bytes);

/// The number of UTF-8 characters (bytes that do not continue a character).
std::size_t char_count(std::string_view text);

/// The text with every occurrence of `secret` masked (a secret under 8 bytes is left alone).
std::string without_secret(std::string text, std::string_view secret);

}  // namespace larkspan::image_gen
