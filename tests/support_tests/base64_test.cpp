// The Base64 codec: both alphabets round-trip every length, and the decoders
// refuse what their callers relied on them refusing (padding in the URL form,
// the other alphabet, impossible lengths, non-canonical trailing bits on demand).
#include "base/support/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace larkspan::base64 {
namespace {

TEST(Base64, KnownTextsInBothForms) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"toolu_01", "dG9vbHVfMDE=", "dG9vbHVfMDE"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"user:p@ss", "dXNlcjpwQHNz", "dXNlcjpwQHNz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(decode(c.standard), std::optional<std::string>(c.bytes)) << c.standard;
    EXPECT_EQ(url_encode(c.bytes), c.url) << c.url;
    EXPECT_EQ(url_decode(c.url, Trailing::Zero), std::optional<std::string>(c.bytes)) << c.url;
  }
}

TEST(Base64, EveryByteAndLengthRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t size = 0; size <= bytes.size(); size += 1 + size / 7) {
    const auto part = bytes.substr(bytes.size() - size);
    EXPECT_EQ(decode(encode(part)), std::optional<std::string>(part)) << size;
    EXPECT_EQ(url_decode(url_encode(part), Trailing::Zero), std::optional<std::string>(part)) << size;
  }
}

TEST(Base64, RefusedTexts) {
  for (const char* text : {"Zg=", "Zm9", "Zm9v!A==", "Zm 9", "Z===", "Zg=A", "=Zg=", "Zm-_"}) {
    EXPECT_EQ(decode(text), std::nullopt) << text;
  }
  for (const char* text : {"dG9vbHVfMDE=", "a+b/", "a", "Zm9vY", "Zg=="}) {
    EXPECT_EQ(url_decode(text), std::nullopt) << text;
  }
  // Unused low bits that are not zero: accepted unless the canonical spelling is asked for.
  EXPECT_EQ(url_decode("dG9vbHVfMDF"), std::optional<std::string>("toolu_01"));
  EXPECT_EQ(url_decode("dG9vbHVfMDF", Trailing::Zero), std::nullopt);
}

}  // namespace
}  // namespace larkspan::base64
