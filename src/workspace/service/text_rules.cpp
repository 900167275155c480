#include "workspace/service/text_rules.hpp"

#include "base/support/text_utf8_sequence.hpp"

namespace larkspan::workspace::service {
namespace {

/// The code point at `at` and the length of its sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t len = text::utf8_sequence_length(lead);
  if (len == 1) return {lead < 0x80 ? char32_t(lead) : char32_t(0xFFFD), 1};
  if (at + len > text.size()) return {0xFFFD, 1};
  char32_t c = lead & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  for (std::size_t at = 0; at < text.size();) {
    auto [c, len] = decode_at(text, at);
    out.push_back(c);
    at += len;
  }
  return out;
}

std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < text.size() && n < limit; ++n) at += decode_at(text, at).second;
  return std::string(text.substr(0, at));
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = decode_at(text, begin);
    if (!is_unicode_space(c)) break;
    begin += len;
  }
  std::size_t end = begin;
  std::size_t kept_end = begin;
  while (end < text.size()) {
    auto [c, len] = decode_at(text, end);
    end += len;
    if (!is_unicode_space(c)) kept_end = end;
  }
  return text.substr(begin, kept_end - begin);
}

}  // namespace larkspan::workspace::service
