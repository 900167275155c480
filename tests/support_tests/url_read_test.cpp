// The one URL reading: a host name that begins with a dotted quad is a name, read whole
// with its port and the real path (Boost.URL alone reads "1.2.3.4.example" as host
// "1.2.3.4" and path ".example"); plain addresses and names read as the parser reads them.
#include "base/support/url_read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/support/url_port.hpp"

namespace larkspan::url_read {
namespace {

namespace urls = boost::urls;

struct Case {
  const char* text;
  const char* host;  // decoded
  urls::host_type type;
  const char* port;  // nullptr when none is written
  const char* path;
  const char* userinfo = "";
  const char* query = "";
};

void expect_read(const Case& c, const urls::url& url) {
  EXPECT_EQ(url.host(), c.host) << c.text;
  EXPECT_EQ(url.host_type(), c.type) << c.text;
  EXPECT_EQ(url.has_port(), c.port != nullptr) << c.text;
  if (c.port) {
    EXPECT_EQ(url.port(), c.port) << c.text;
  }
  EXPECT_EQ(url.encoded_path(), c.path) << c.text;
  EXPECT_EQ(url.encoded_userinfo(), c.userinfo) << c.text;
  EXPECT_EQ(url.encoded_query(), c.query) << c.text;
  // The URL is the text as written: nothing re-encoded, nothing moved.
  EXPECT_EQ(url.buffer(), c.text) << c.text;
}

TEST(UrlRead, HostsAreReadWhole) {
  using enum urls::host_type;
  const Case cases[] = {
      {"http://1.2.3.4.example/x", "1.2.3.4.example", name, nullptr, "/x"},
      {"http://1.2.3.4.example", "1.2.3.4.example", name, nullptr, ""},
      {"http://127.0.0.1.evil.example/", "127.0.0.1.evil.example", name, nullptr, "/"},
      {"http://127.0.0.1.evil.example:8080/v1/models", "127.0.0.1.evil.example", name, "8080", "/v1/models"},
      {"http://127.0.0.1.evil.example:/", "127.0.0.1.evil.example", name, "", "/"},
      {"http://u:p@127.0.0.1.evil.example/x", "127.0.0.1.evil.example", name, nullptr, "/x", "u:p"},
      {"http://u@127.0.0.1.evil.example:81/x?k=1#f", "127.0.0.1.evil.example", name, "81", "/x", "u", "k=1"},
      {"http://127.0.0.1.evil.example?k=1", "127.0.0.1.evil.example", name, nullptr, "", "", "k=1"},
      {"https://192.168.1.5.nip.io/v1", "192.168.1.5.nip.io", name, nullptr, "/v1"},
      {"http://1.2.3.4-a.example/", "1.2.3.4-a.example", name, nullptr, "/"},
      {"http://1.2.3.4%2eexample/", "1.2.3.4.example", name, nullptr, "/"},
      {"http://1.2.3.4./", "1.2.3.4.", name, nullptr, "/"},
      {"http://127.0.0.1/", "127.0.0.1", ipv4, nullptr, "/"},
      {"http://127.0.0.1:8080/v1?k=1", "127.0.0.1", ipv4, "8080", "/v1", "", "k=1"},
      {"http://u@10.0.0.1:3128", "10.0.0.1", ipv4, "3128", "", "u"},
      {"http://[::1]:8080/v1", "[::1]", ipv6, "8080", "/v1"},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:127.0.0.1]", ipv6, nullptr, "/"},
      {"https://api.example.com/v1", "api.example.com", name, nullptr, "/v1"},
      {"https://example.com.1.2.3.4/", "example.com.1.2.3.4", name, nullptr, "/"},
      {"http://1.2.3.456/", "1.2.3.456", name, nullptr, "/"},
      {"http://localhost:1455/cb", "localhost", name, "1455", "/cb"},
  };
  for (const auto& c : cases) {
    auto url = uri(c.text);
    ASSERT_TRUE(url) << c.text;
    expect_read(c, *url);
    auto reference = uri_reference(c.text);
    ASSERT_TRUE(reference) << c.text;
    EXPECT_EQ(reference->host(), c.host) << c.text;
    if (std::string_view(c.text).find('#') == std::string_view::npos) {
      auto absolute = absolute_uri(c.text);
      ASSERT_TRUE(absolute) << c.text;
      EXPECT_EQ(absolute->host(), c.host) << c.text;
      EXPECT_EQ(absolute->encoded_path(), c.path) << c.text;
    }
  }
  // A reference without a scheme reads its authority the same way.
  auto reference = uri_reference("//127.0.0.1.evil.example/x?k=1");
  ASSERT_TRUE(reference);
  EXPECT_EQ(reference->host(), "127.0.0.1.evil.example");
  EXPECT_EQ(reference->host_type(), urls::host_type::name);
  EXPECT_EQ(reference->encoded_path(), "/x");
  EXPECT_EQ(reference->buffer(), "//127.0.0.1.evil.example/x?k=1");
  auto relative = relative_ref("//127.0.0.1.evil.example/x?k=1");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->host(), "127.0.0.1.evil.example");
  EXPECT_EQ(relative->encoded_path(), "/x");
}

// What cannot be read as one host and port is refused rather than read as an address.
TEST(UrlRead, AnAuthorityThatIsNoNameIsRefused) {
  for (const char* text : {"http://127.0.0.1.evil.example:8a/x", "http://127.0.0.1.evil.example:80:80/",
                           "http://1.2.3.4.example:-1/", "http://u@1.2.3.4.x@evil.example/",
                           "http://1.2.3.4.ex%zz/", "http://1.2.3.4.ex%4/"}) {
    EXPECT_FALSE(uri(text)) << text;
    EXPECT_FALSE(uri_reference(text)) << text;
  }
  EXPECT_FALSE(uri("not a url"));
  EXPECT_FALSE(absolute_uri("https://h/x#f"));
}

// The port of a name read whole is checked as every written port is.
TEST(UrlRead, ThePortOfANameReadWholeKeepsItsRange) {
  auto url = uri("http://127.0.0.1.evil.example:80800/");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url_port::in_range(*url));
  auto in_range = uri("http://127.0.0.1.evil.example:8443/");
  ASSERT_TRUE(in_range);
  EXPECT_EQ(url_port::written_or(*in_range, 443).value(), 8443);
}

}  // namespace
}  // namespace larkspan::url_read
