/*
 * Picks a name from the environment or the host, trims it, cuts a ".local" ending and only then
 * tests it, so whatever the cut leaves must still pass `is_usable_device_name`.
 */
#include "platform/device_name.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/support/text.hpp"

namespace larkspan::platform {
namespace {

// Needs `i` inside the text; moves it past the character on success and leaves it alone on
// failure. Bytes C3 A9 give 3, then 3 << 6 | 0x29 = 0xE9.
bool decode_code_point(std::string_view text, std::size_t& i, char32_t& out) {
  const auto c = static_cast<unsigned char>(text[i]);
  int extra = 0;
  if (c < 0x80) {
    out = c;
  } else if ((c & 0xE0) == 0xC0) {
    out = c & 0x1F, extra = 1;
  } else if ((c & 0xF0) == 0xE0) {
    out = c & 0x0F, extra = 2;
  } else if ((c & 0xF8) == 0xF0) {
    out = c & 0x07, extra = 3;
  } else {
    return false;
  }
  if (extra > 0 && i + extra >= text.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return false;
    out = (out << 6) | (next & 0x3F);
  }
  i += extra + 1;
  return true;
}

}  // namespace

std::string device_name() {
  std::string name;
  if (const char* env = std::getenv("COMPUTERNAME"); env != nullptr && text::is_valid_utf8(env)) {
    name = std::string(text::trim(env));
  } else {
    // Zero-filled and one byte longer than the size passed, so the text stays terminated even when
    // the name is cut.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && text::is_valid_utf8(host))
      name = std::string(text::trim(host));
  }
  if (name.size() > 5 && name.ends_with(".local")) name.resize(name.size() - 6);
  if (is_usable_device_name(name)) return name;
  return std::string(kFallbackDeviceName);
}

bool is_usable_device_name(std::string_view name) {
  if (name.empty() || text::trim(name) != name || name.front() == '.') return false;
  std::size_t i = 0;
  while (i < name.size()) {
    char32_t cp = 0;
    if (!decode_code_point(name, i, cp)) return false;
    // Compares code points, not bytes: 0x89 is a control character by itself but also the second
    // byte of "É" (C3 89).
    if (cp == '/' || cp == '\\' || cp == ':' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

}  // namespace larkspan::platform
