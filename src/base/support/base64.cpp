/*
 * Converts bytes to Base64 and back for two alphabets that differ only in their last two
 * characters. Both encoders share encode_with, and both decoders share decode_with and a lookup
 * table built at compile time. The public decoders check the length first, and decode also strips
 * the padding, because decode_with knows neither rule.
 */
#include "base/support/base64.hpp"

#include <array>
#include <cstdint>

namespace larkspan::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/// Each character's six bits in one alphabet, -1 for the others.
constexpr std::array<std::int8_t, 256> values_of(std::string_view alphabet) {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr auto kStandardValues = values_of(kStandard);
constexpr auto kUrlValues = values_of(kUrl);

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, and the missing ones count as zero. The single byte 77 gives the
  // values 19 and 16, "TQ", then two '=' when padded.
  const std::uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += alphabet[n >> 18 & 63];
  out += alphabet[n >> 12 & 63];
  if (rest == 2) out += alphabet[n >> 6 & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

/// Decodes characters of one alphabet; `leftover` receives the unused low bits.
std::optional<std::string> decode_with(std::string_view text, const std::array<std::int8_t, 256>& values,
                                       std::uint32_t& leftover) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // At most 6 bits wait from earlier characters, so 12 are in use after this step. The mask
    // drops only bits already written out.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // After "TQ" the four unused bits are 0; after "TR" they are 1, though both decode to the byte
  // 77.
  leftover = bits > 0 ? acc & ((1U << bits) - 1) : 0;
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStandard, true); }

std::optional<std::string> decode(std::string_view text) {
  // Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  // Up to two '=' close the text; none stands anywhere else.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // A third '=' stays in the body and is refused there: "A===" leaves "A=", and '=' has the value
  // -1.
  const auto body = text.substr(0, text.size() - padding);
  if (padding > 0 && body.size() % 4 == 1) return std::nullopt;
  std::uint32_t leftover = 0;
  return decode_with(body, kStandardValues, leftover);
}

std::string url_encode(std::string_view bytes) { return encode_with(bytes, kUrl, false); }

std::optional<std::string> url_decode(std::string_view text, Trailing trailing) {
  // A lone last character brings six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::uint32_t leftover = 0;
  auto out = decode_with(text, kUrlValues, leftover);
  if (out && trailing == Trailing::Zero && leftover != 0) return std::nullopt;
  return out;
}

}  // namespace larkspan::base64
