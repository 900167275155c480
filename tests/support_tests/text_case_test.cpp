// ASCII case helpers used for header names, schemes and host names.
#include <gtest/gtest.h>

#include "base/support/text.hpp"

namespace larkspan::text {
namespace {

TEST(AsciiCase, EqualButForAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"X-API-KEY", "x-api-key", true},
      {"", "", true},
      {"host", "hosts", false},
      {"a-b", "a_b", false},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: only ASCII letters fold
      {"@[`{", "@[`{", true},
      {"[", "{", false},  // the bytes next to the letter ranges do not fold
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(AsciiCase, LowerKeepsOtherBytes) {
  EXPECT_EQ(ascii_lower("HTTPS://Ex\xC3\x84mple"), "https://ex\xC3\x84mple");
}

}  // namespace
}  // namespace larkspan::text
