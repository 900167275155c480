// A web address written back as a browser writes it: the host in its ASCII form, the
// scheme's default port dropped, dot segments applied, and spaces, quotes and non-ASCII
// characters percent-encoded by the set of the part they stand in.
#include "settings/web_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace larkspan::settings {
namespace {

TEST(WebUrl, WrittenBackAsABrowserWritesIt) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://Example.COM:443/a", "https://example.com/a"},
      {"http://example.com:0/", "http://example.com:0/"},
      {"http://example.com:65535/", "http://example.com:65535/"},
      {"http://example.com:/", "http://example.com/"},
      {"http://example.com:65536/", std::nullopt},
      {"http://example.com:80800/", std::nullopt},
      {"https://例え.jp/", "https://xn--r8jz45g.jp/"},
      {"https://Bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://example.com/ü", "https://example.com/%C3%BC"},
      {"https://example.com/a b/\"c\"/<d>/`e`/{f}/^",
       "https://example.com/a%20b/%22c%22/%3Cd%3E/%60e%60/%7Bf%7D/%5E"},
      {"https://example.com\\a\\..\\b/./c/%2e%2E/d", "https://example.com/b/d"},
      {"https://example.com/a/..", "https://example.com/"},
      {"https://example.com/%7e%zz", "https://example.com/%7e%zz"},
      {"https://x.com/search?q=a b&it's=\"ü\"", "https://x.com/search?q=a%20b&it%27s=%22%C3%BC%22"},
      {"https://x.com/?", "https://x.com/?"},
      {"https://x.com/p#a b`ü'", "https://x.com/p#a%20b%60%C3%BC'"},
      {"https://x.com/p?q#f?g#h", "https://x.com/p?q#f?g#h"},
      {" \thttps://ex\nample.com/a\tb ", "https://example.com/ab"},
      {"https://user:pw@example.com/", "https://example.com/"},
  };
  for (const auto& [text, href] : cases) {
    auto url = parse_web_url(text);
    ASSERT_EQ(url.has_value(), href.has_value()) << text;
    if (url) {
      EXPECT_EQ(url->href(), *href) << text;
    }
  }
}

}  // namespace
}  // namespace larkspan::settings
