#include "image_gen/excerpt.hpp"

#include "base/support/redact.hpp"
#include "base/support/text.hpp"

namespace larkspan::image_gen {

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  std::string clean = redact::secrets(text::lossy_utf8(text));
  if (clean.size() <= max_bytes) return clean;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80) --end;
  clean.resize(end);
  return clean;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string without_secret(std::string text, std::string_view secret) {
  if (secret.size() < 8) return text;  // too short to tell from ordinary words
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace larkspan::image_gen
