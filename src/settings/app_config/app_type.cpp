#include "settings/app_config/app_type.hpp"

#include <fmt/format.h>

#include "base/support/text.hpp"

namespace larkspan::app_config {

AppError unsupported_app(std::string_view normalized_id) {
  return error::localized("unsupported_app",
                          fmt::format("应用标识不支持：{}\n可用标识：codex", normalized_id),
                          fmt::format("Unsupported app id: '{}'. Allowed: codex.", normalized_id));
}

namespace {

/// Lower-case mapping of the letters the identifiers can plausibly hold (ASCII,
/// Latin-1, Latin Extended-A, Greek, Cyrillic); other characters are kept.
char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F)) {
    return c + 0x20;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x17F) {
    const bool odd_uppers = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_uppers ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
  }
  return c;
}

/// Lower-cases valid UTF-8 text (invalid text is lower-cased as ASCII only).
std::string to_lower(std::string_view in) {
  if (!text::is_valid_utf8(in)) return text::ascii_lower(in);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
    text::append_utf8(out, lower(c));
    i += len;
  }
  return out;
}

}  // namespace

AppResult<AppType> AppType::parse(std::string_view id) {
  const std::string normalized = to_lower(text::trim(id));
  if (normalized == "codex") return AppType::codex();
  return fail(unsupported_app(normalized));
}

}  // namespace larkspan::app_config
