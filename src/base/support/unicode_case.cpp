#include "base/support/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace larkspan::unicode_case {

std::string lower(std::string_view text) {
  auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace larkspan::unicode_case
