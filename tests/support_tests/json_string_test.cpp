// JSON string literals of the JSON text writer: the escapes, wherever in the text
// they fall (the clean runs between them are found sixteen, then eight bytes at a time).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "base/support/json_text.hpp"

namespace larkspan::json_text {
namespace {

std::string literal_of(std::string_view text) {
  std::string out = "prefix:";
  append_string(out, text);
  return out.substr(7);
}

TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters) {
  using namespace std::string_literals;
  struct Case {
    std::string input, quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"exactly8", R"("exactly8")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"l1\nl2\r\tx\b\f", R"("l1\nl2\r\tx\b\f")"},
      {"nul\0end"s, R"("nul\u0000end")"},
      {"\x01\x1f\x20\x7f", "\"\\u0001\\u001f \x7f\""},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
      // Bytes just below and above the escaped ones, in a whole word of eight.
      {"!#[]\x21\x23\x5b\x5d", R"("!#[]!#[]")"},
      {"\xA2\xDC\x9F\xA0\xFF\x80\xE0\xC0", "\"\xA2\xDC\x9F\xA0\xFF\x80\xE0\xC0\""},
      // The same in a block of sixteen, and an escape after a clean block of sixteen.
      {"\xA2\xDC\x9F\xA0\xFF\x80\xE0\xC0\x81\x9F\xA0\xBF\xC0\xDF\xE0\xFF",
       "\"\xA2\xDC\x9F\xA0\xFF\x80\xE0\xC0\x81\x9F\xA0\xBF\xC0\xDF\xE0\xFF\""},
      {"0123456789abcdef\x1f", R"("0123456789abcdef\u001f")"},
      {"1234567\"", R"("1234567\"")"},
      {"\"2345678", R"("\"2345678")"},
      {"12345678\n", R"("12345678\n")"},
      {"\\\\\\\\\\\\\\\\", R"("\\\\\\\\\\\\\\\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(literal_of(c.input), c.quoted) << c.quoted;
}

TEST(JsonString, EveryByteAtEveryPositionReadsBack) {
  // Each byte value at each offset of a 40-byte text of clean filler: the
  // written literal parses back to the same text (UTF-8 kept valid by using
  // only ASCII here; the non-ASCII bytes pass through unchanged above).
  for (int byte = 0; byte < 0x80; ++byte) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(40, 'x');
      text[at] = static_cast<char>(byte);
      const std::string literal = literal_of(text);
      boost::system::error_code ec;
      const auto parsed = boost::json::parse(literal, ec);
      ASSERT_FALSE(ec) << "byte " << byte << " at " << at << ": " << literal;
      ASSERT_EQ(std::string_view(parsed.as_string()), text) << "byte " << byte << " at " << at;
    }
  }
}

}  // namespace
}  // namespace larkspan::json_text
