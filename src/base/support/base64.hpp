// The one Base64 codec: standard (padded) and URL-safe (unpadded) forms. Used by
// the data protection, the device key, the update signature check, the login
// token claims and the reply carriers. Pure functions; never allocates beyond
// the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspan::base64 {

/// Standard alphabet with '=' padding.
std::string encode(std::string_view bytes);

/// The bytes of a padded standard text; none when the length is not a multiple
/// of four or any character is outside the alphabet and '='.
std::optional<std::string> decode(std::string_view text);

/// URL-safe alphabet ('-' and '_'), no padding.
std::string url_encode(std::string_view bytes);

enum class Trailing { Any, Zero };

/// The bytes of an unpadded URL-safe text; none on a length of 4n+1, on '=' or
/// any character outside the alphabet. With `Trailing::Zero` the unused low bits
/// of the last character must be zero (the canonical spelling only).
std::optional<std::string> url_decode(std::string_view text, Trailing trailing = Trailing::Any);

}  // namespace larkspan::base64
