/*
 * Checks, repairs, trims and escapes text byte by byte. One strict sequence check underlies
 * repair, validation and trimming: it returns a length to step over, or 0, on which repair inserts
 * a replacement character, validation fails and trimming stops. The case, percent and quoting
 * helpers work on single bytes and leave non-ASCII bytes as they are.
 */
#include "base/support/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace larkspan::text {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid.
std::size_t valid_sequence_length(std::string_view s) {
  // Reads the first byte unchecked, so the callers pass a non-empty view.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else
    return 0;
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, where a value is spelled with more bytes than it needs: C0 AF would
  // decode to 2F, which fits in one byte.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  // Surrogates and values above U+10FFFF fit the bit pattern but are not characters: ED A0 80
  // decodes to D800.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The length of the longest start of a well-formed sequence at the front of `s`
// (at least 1): the bytes one replacement character stands for, as Unicode
// recommends, so a character cut short becomes one replacement character.
std::size_t invalid_prefix_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  // Range allowed for the second byte. Some lead bytes narrow it, which rules out overlong forms
  // (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  // The lead byte counts even if nothing fits after it, so the caller moves forward each time. E2
  // 82 41 gives 2, leaving the "A" intact; ED A0 80 gives 1, and its two remaining bytes are then
  // replaced one by one.
  std::size_t taken = 1;
  while (taken < len && taken < s.size()) {
    const auto b = static_cast<unsigned char>(s[taken]);
    if (taken == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
    ++taken;
  }
  return taken;
}

// Decodes one valid code point; `len` is its byte length.
std::uint32_t decode(std::string_view s, std::size_t len) {
  // Does no checks of its own: `len` must be the non-zero result of valid_sequence_length for the
  // same text.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (len == 1) return b0;
  std::uint32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool is_unicode_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the spaces of fixed widths; the zero-width space U+200B lies just
      // outside and is not trimmed.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while a final "%4" is copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop steps over the "%". Output is not scanned again, so
        // "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t len = valid_sequence_length(bytes);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(invalid_prefix_length(bytes));
    } else {
      out.append(bytes.substr(0, len));
      bytes.remove_prefix(len);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Runs of ASCII (most of a configuration file) are checked eight bytes at a time.
    std::uint64_t word = 0;
    if (bytes.size() >= sizeof word) {
      // Copied rather than read through a cast pointer, since the view may start at any alignment.
      std::memcpy(&word, bytes.data(), sizeof word);
      // The mask tests the top bit of all eight bytes, so byte order does not matter. If one is
      // set, a single sequence is checked below and the fast path is tried again.
      if ((word & 0x8080808080808080ULL) == 0) {
        bytes.remove_prefix(sizeof word);
        continue;
      }
    }
    const std::size_t len = valid_sequence_length(bytes);
    if (len == 0) return false;
    bytes.remove_prefix(len);
  }
  return true;
}

std::string_view trim(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    const std::size_t len = valid_sequence_length(s);
    if (len == 0 || !is_unicode_space(decode(s, len))) break;
    s.remove_prefix(len);
  }
  // Trailing: step back over continuation bytes to the start of the last character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Goes back at most to the fourth byte from the end, the longest a sequence can be.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    const std::string_view last = s.substr(start);
    const std::size_t len = valid_sequence_length(last);
    // The sequence must fill the whole tail. An invalid tail has length 0 and stops the trimming
    // before decode is called.
    if (len != last.size() || !is_unicode_space(decode(last, len))) break;
    s.remove_suffix(last.size());
  }
  return s;
}

void append_utf8(std::string& out, char32_t cp) {
  // Expects a code point that UTF-8 may encode; surrogates and values above U+10FFFF are not
  // filtered here. U+20AC takes the three-byte branch and gives E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Bytes of a multi-byte sequence are all 0x80 or higher, so this test cannot match inside one.
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (const auto escape = backslash_escape(c, false); !escape.empty()) {
      out += escape;
    } else if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace larkspan::text
