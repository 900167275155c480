// Unicode case mapping of UTF-8 texts (ICU), for names compared without their case.
#pragma once

#include <string>
#include <string_view>

namespace larkspan::unicode_case {

/// Full Unicode lower-casing of a UTF-8 text, independent of the locale (ICU's root
/// locale); an invalid sequence becomes U+FFFD.
std::string lower(std::string_view text);

}  // namespace larkspan::unicode_case
