// The one port reading: decimal digits up to 65535, whether they come as a
// "host:port" text or out of a parsed URL. Boost.URL's own number keeps the low
// 16 bits of a larger one (":80800" would read 15264).
#include "base/support/url_port.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <optional>
#include <string>

#include "base/support/url_read.hpp"

namespace larkspan::url_port {
namespace {

TEST(UrlPort, DigitsUpTo65535) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"0", 0},
      {"80", 80},
      {"08080", 8080},
      {"65535", 65535},
      {"65536", {}},
      {"80800", {}},
      {"83540", {}},
      {"149076", {}},
      {"", {}},
      {"+80", {}},
      {"-1", {}},
      {"8 0", {}},
      {"0x50", {}},
      {"000000000000080", 80},
      {"99999999999999999999", {}},
  };
  for (const auto& [digits, port] : cases) EXPECT_EQ(from_digits(digits), port) << '"' << digits << '"';
}

TEST(UrlPort, WrittenByAParsedUrl) {
  struct Case {
    const char* url;
    std::optional<std::uint16_t> written;  // when in range
    bool in_range;
    std::uint16_t with_default;  // the written port, else 443
  };
  const Case cases[] = {
      {"http://127.0.0.1:0/", 0, true, 0},
      {"http://127.0.0.1:65535/", 65535, true, 65535},
      {"http://127.0.0.1:65536/", {}, false, 0},
      {"http://127.0.0.1:80800/", {}, false, 0},
      {"http://127.0.0.1:83540/", {}, false, 0},
      {"http://127.0.0.1:149076/", {}, false, 0},
      // A ":" with nothing after it writes no port, as no ":" does.
      {"http://127.0.0.1:/", {}, true, 443},
      {"http://127.0.0.1/", {}, true, 443},
      {"socks5h://[::1]:1080", 1080, true, 1080},
  };
  for (const auto& c : cases) {
    auto url = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(in_range(*url), c.in_range) << c.url;
    auto written_port = written(*url);
    auto defaulted = written_or(*url, 443);
    if (!c.in_range) {
      ASSERT_FALSE(written_port) << c.url;
      EXPECT_EQ(written_port.error().display(), "port out of range: " + std::string(url->port())) << c.url;
      EXPECT_FALSE(defaulted) << c.url;
      continue;
    }
    ASSERT_TRUE(written_port) << c.url;
    EXPECT_EQ(*written_port, c.written) << c.url;
    ASSERT_TRUE(defaulted) << c.url;
    EXPECT_EQ(*defaulted, c.with_default) << c.url;
  }
}

// Boost.URL alone ends a port at its first character that is no digit and reads the rest
// as a path ("h:8a/v1": port 8, path "a/v1"): such a port is no number.
TEST(UrlPort, APortThatIsNoNumberIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8a/v1", "port is not a number: 8a"},
      {"http://127.0.0.1:8a", "port is not a number: 8a"},
      {"http://127.0.0.1:-1/v1", "port is not a number: -1"},
      {"http://127.0.0.1:+80/v1", "port is not a number: +80"},
      {"http://127.0.0.1:80:80/v1", "port is not a number: 80:80"},
      {"http://127.0.0.1:8a?x=1", "port is not a number: 8a"},
      {"http://[::1]:8a/v1", "port is not a number: 8a"},
      {"http://[::1]x/v1", "unreadable text after the host: x"},
  };
  for (const auto& [text, error] : cases) {
    auto url = boost::urls::parse_uri(text);
    ASSERT_TRUE(url) << text;
    EXPECT_FALSE(in_range(*url)) << text;
    auto port = written(*url);
    ASSERT_FALSE(port) << text;
    EXPECT_EQ(port.error().display(), error) << text;
    EXPECT_FALSE(written_or(*url, 443)) << text;
  }
  // A name the parser alone cuts short at "1.2.3.4" is read whole: its port is read as any.
  auto name = url_read::uri("http://1.2.3.4.example:8080/v1");
  ASSERT_TRUE(name);
  EXPECT_EQ(written(*name).value(), 8080);
}

}  // namespace
}  // namespace larkspan::url_port
