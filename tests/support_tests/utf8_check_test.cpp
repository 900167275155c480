// The UTF-8 check the bounded reader applies to every text file it reads. Runs of ASCII are
// taken eight bytes at a time, so every case is tried at each offset against those steps, with
// ASCII before and after it (or none after: a sequence cut short by the end of the text).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/support/text.hpp"

namespace larkspan::text {
namespace {

struct Utf8Case {
  std::string_view name;
  std::string_view bytes;
  bool valid;
};

constexpr Utf8Case kCases[] = {
    // The edges of each length.
    {"U+007F", "\x7F", true},
    {"U+0080", "\xC2\x80", true},
    {"U+07FF", "\xDF\xBF", true},
    {"U+0800", "\xE0\xA0\x80", true},
    {"U+D7FF (below the surrogates)", "\xED\x9F\xBF", true},
    {"U+E000 (above the surrogates)", "\xEE\x80\x80", true},
    {"U+FFFD", "\xEF\xBF\xBD", true},
    {"U+FFFF", "\xEF\xBF\xBF", true},
    {"U+10000", "\xF0\x90\x80\x80", true},
    {"U+1F600", "\xF0\x9F\x98\x80", true},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
    {"two characters back to back", "\xC3\xA4\xE2\x82\xAC", true},
    // Overlong forms.
    {"overlong slash in two bytes", "\xC0\xAF", false},
    {"overlong U+007F in two bytes", "\xC1\xBF", false},
    {"overlong slash in three bytes", "\xE0\x80\xAF", false},
    {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", false},
    {"overlong slash in four bytes", "\xF0\x80\x80\xAF", false},
    {"overlong U+FFFF in four bytes", "\xF0\x8F\xBF\xBF", false},
    // Surrogates, alone and as a pair.
    {"high surrogate U+D800", "\xED\xA0\x80", false},
    {"low surrogate U+DFFF", "\xED\xBF\xBF", false},
    {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false},
    // Past the last code point, and bytes that never start a sequence.
    {"U+110000", "\xF4\x90\x80\x80", false},
    {"F5 lead byte", "\xF5\x80\x80\x80", false},
    {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
    {"FE", "\xFE", false},
    {"FF", "\xFF", false},
    {"lone continuation byte", "\x80", false},
    {"continuation after a whole character", "\xC3\xA4\xBF", false},
    // Sequences cut short (by the end of the text or by the ASCII after them).
    {"two-byte lead alone", "\xC3", false},
    {"three-byte sequence missing one", "\xE2\x82", false},
    {"four-byte sequence missing one", "\xF0\x9F\x98", false},
    {"four-byte sequence missing two", "\xF0\x9F", false},
};

// A run of ASCII long enough to take several eight-byte steps before and after each case.
constexpr std::size_t kMostAscii = 17;

TEST(Utf8Check, EachCaseReadsTheSameWhereverItStandsAmongAscii) {
  for (const auto& c : kCases) {
    for (std::size_t before = 0; before <= kMostAscii; ++before) {
      for (std::size_t after = 0; after <= kMostAscii; ++after) {
        std::string text(before, 'k');
        text += c.bytes;
        text += std::string(after, '=');
        EXPECT_EQ(is_valid_utf8(text), c.valid)
            << c.name << " after " << before << " ASCII bytes, before " << after;
      }
    }
  }
}

TEST(Utf8Check, AFaultLongAfterValidTextIsFound) {
  // Whole eight-byte runs of ASCII and of multi-byte characters, then the fault.
  std::string text;
  for (int i = 0; i < 64; ++i) text += "model = \"gpt\"\n# \xE2\x82\xAC \xC3\xA4\n";
  ASSERT_TRUE(is_valid_utf8(text));
  for (const auto& c : kCases) {
    EXPECT_EQ(is_valid_utf8(text + std::string(c.bytes)), c.valid) << c.name << " at the end";
    EXPECT_EQ(is_valid_utf8(text + std::string(c.bytes) + text), c.valid) << c.name << " in the middle";
  }
}

TEST(Utf8Check, EmptyAndAllAsciiTextsAreValid) {
  EXPECT_TRUE(is_valid_utf8(""));
  for (std::size_t size = 1; size <= 33; ++size) EXPECT_TRUE(is_valid_utf8(std::string(size, 'x'))) << size;
  EXPECT_TRUE(is_valid_utf8(std::string(1 << 20, '\x7F')));
  // NUL is ASCII (the check is of the encoding, not of what a text may hold).
  EXPECT_TRUE(is_valid_utf8(std::string(16, '\0')));
}

}  // namespace
}  // namespace larkspan::text
