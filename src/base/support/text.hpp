// Small text helpers shared by every module: UTF-8 repair, trimming, case.
#pragma once

#include <string>
#include <string_view>

namespace larkspan::text {

/// Bytes as UTF-8 text; every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// The value of one hexadecimal digit, -1 for any other character.
int hex_digit_value(char c);

/// Decodes every "%XX" escape into its byte; a "%" without two hexadecimal
/// digits after it stays as it is. The result may not be valid UTF-8.
std::string percent_decode_bytes(std::string_view text);

/// Removes leading and trailing white space (ASCII and Unicode white space).
std::string_view trim(std::string_view text);

/// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);

/// True when the text holds a control character: U+0000 to U+001F, U+007F, or (in a
/// valid UTF-8 sequence) U+0080 to U+009F. For texts that end up in a configuration
/// file or a header, where such a character has no business.
bool has_control_character(std::string_view text);

/// ASCII lower-casing; other bytes are kept.
std::string ascii_lower(std::string_view text);

/// Equal but for ASCII case (header names, schemes); other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

/// The two-character backslash escape of a double quote, a back slash, a line feed, a
/// carriage return and a tab, and (unless left out) of a backspace and a form feed; empty
/// for every other byte. The quoting of JSON, TOML and debug texts starts from it.
constexpr std::string_view backslash_escape(unsigned char c, bool backspace_and_form_feed = true) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return backspace_and_form_feed ? "\\b" : "";
    case '\f':
      return backspace_and_form_feed ? "\\f" : "";
    default:
      return "";
  }
}

/// The debug form of a text: in double quotes, with quotes, back slashes and control
/// characters escaped (\n, \r, \t, \0, others as \u{hex}).
std::string debug_quoted(std::string_view text);

}  // namespace larkspan::text
