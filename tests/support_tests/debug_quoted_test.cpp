// The debug form of a text, shared by record reader errors and the proxy's messages.
#include <gtest/gtest.h>

#include "base/support/text.hpp"

namespace larkspan::text {
namespace {

TEST(DebugQuoted, EscapesQuotesBackSlashesAndControlCharacters) {
  using namespace std::string_literals;
  struct Case {
    std::string input, quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")"},
      {"nul\0end"s, R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},  // non-ASCII kept as it is
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.input), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace larkspan::text
