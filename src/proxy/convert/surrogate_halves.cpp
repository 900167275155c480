#include "proxy/convert/surrogate_halves.hpp"

#include <utility>

#include "base/support/text.hpp"

namespace larkspan::proxy::surrogate_halves {
namespace {

constexpr std::string_view kLoneHalfEscape = "\\uFFFD";

int surrogate_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at`; none when there is no such escape.
std::optional<std::uint16_t> escape_unit_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = surrogate_hex_digit(text[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

bool is_high_half(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_half(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool has_unicode_escape(std::string_view payload) { return payload.find("\\u") != std::string_view::npos; }

std::string mend(std::string_view payload, SurrogateCarry& carry, std::size_t& replaced) {
  std::string out;
  out.reserve(payload.size());
  // The half the last event left; a new one at this event's end goes to `carry`.
  std::optional<std::uint16_t> incoming = std::exchange(carry.high, std::nullopt);
  std::size_t i = 0;
  while (i < payload.size()) {
    const auto next = payload.find('\\', i);
    if (next == std::string_view::npos) {
      out.append(payload.substr(i));
      break;
    }
    out.append(payload.substr(i, next - i));
    i = next;
    const auto unit = escape_unit_at(payload, i);
    if (!unit) {
      // Any other escape (or a broken one) is copied with the character it escapes.
      out.append(payload.substr(i, std::min<std::size_t>(2, payload.size() - i)));
      i += 2;
      continue;
    }
    if (is_high_half(*unit)) {
      if (auto low = escape_unit_at(payload, i + 6); low && is_low_half(*low)) {
        out.append(payload.substr(i, 12));
        i += 12;
        continue;
      }
      if (i + 6 < payload.size() && payload[i + 6] == '"') {
        // The string ends after the high half: its low half may start the next event.
        if (carry.high) ++replaced;
        carry.high = *unit;
        i += 6;
        continue;
      }
      out.append(kLoneHalfEscape);
      ++replaced;
      i += 6;
      continue;
    }
    if (is_low_half(*unit)) {
      if (incoming && i > 0 && payload[i - 1] == '"') {
        const char32_t code_point = 0x10000 + ((static_cast<char32_t>(*incoming) - 0xD800) << 10) +
                                    (static_cast<char32_t>(*unit) - 0xDC00);
        text::append_utf8(out, code_point);
        incoming.reset();
      } else {
        out.append(kLoneHalfEscape);
        ++replaced;
      }
      i += 6;
      continue;
    }
    out.append(payload.substr(i, 6));
    i += 6;
  }
  if (incoming) ++replaced;
  return out;
}

}  // namespace larkspan::proxy::surrogate_halves
