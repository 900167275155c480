// The outbound side's loop checks against the local proxy's own port.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/support/this_machine.hpp"
#include "base/support/url_read.hpp"
#include "net/outbound_proxy/global_client.hpp"
#include "net/outbound_proxy/http_client.hpp"

namespace larkspan::net::outbound_proxy {
namespace {

TEST(HttpClientRecords, LocalHosts) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost/", true},
      {"http://LocalHost./", true},
      {"http://app.localhost/", true},
      {"http://127.0.0.1/", true},
      {"http://127.9.8.7/", true},
      {"http://127.1/", true},
      {"http://2130706433/", true},
      {"http://0x7f.0.0.1/", true},
      {"socks5://0177.0.0.1/", true},
      {"http://0.0.0.0/", true},
      {"http://[::1]/", true},
      {"http://[::]/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://[::ffff:0.0.0.0]/", true},
      {"http://[::ffff:0:0]/", true},
      {"http://128.0.0.1/", false},
      {"http://example.com/", false},
      {"http://localhost.example/", false},
      {"http://127.0.0.1.example/", false},
      {"http://[::2]/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"file:///tmp", false},
  };
  for (const auto& c : cases) {
    auto url = url_read::uri(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(this_machine::is_this_machine(*url), c.local) << c.url;
  }
}

TEST(HttpClientRecords, PointsToSelf) {
  // Runs before and after a port report in one process: only relative facts.
  set_proxy_port(15721);
  EXPECT_TRUE(points_to_self("127.0.0.1:15721"));
  EXPECT_FALSE(points_to_self("localhost:15721"));  // scheme "localhost", no host
  EXPECT_TRUE(points_to_self("http://LOCALHOST:15721"));
  EXPECT_FALSE(points_to_self("http://localhost"));
  EXPECT_FALSE(points_to_self("http://127.0.0.1:15722"));
  EXPECT_TRUE(points_to_self("socks5://[::1]:15721"));
  EXPECT_TRUE(points_to_self("http://127.1:15721"));
  EXPECT_TRUE(points_to_self("0.0.0.0:15721"));
  EXPECT_TRUE(points_to_self("http://[::ffff:0.0.0.0]:15721"));
  EXPECT_TRUE(points_to_self("http://[::ffff:0:0]:15721"));
  set_proxy_port(80);
  EXPECT_FALSE(points_to_self("http://127.0.0.1:80"));  // a default port is no explicit port
  set_proxy_port(15721);
}

TEST(HttpClientRecords, RedactedDisplay) {
  EXPECT_EQ(redact_proxy_url("http://user:secret@proxy.example:8080/path?q=1"), "http://proxy.example:8080");
  EXPECT_EQ(redact_proxy_url("socks5h://proxy.example"), "socks5h://proxy.example");
  EXPECT_EQ(redact_proxy_url("1234567890123456789012345"), "12345678901234567890...");
  EXPECT_EQ(redact_proxy_url("short text"), "short text");
}

TEST(HttpClientRecords, BuildClientChecksTheProxy) {
  auto ftp = build_client(std::string("ftp://proxy.example:21"));
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(
      ftp.error().display(),
      "Invalid proxy scheme 'ftp' in URL 'ftp://proxy.example'. Supported: http, https, socks5, socks5h");
  EXPECT_TRUE(build_client(std::string("http://127.0.0.1:3128")).has_value());
  EXPECT_TRUE(build_client(std::nullopt).has_value());
}

TEST(HttpClientRecords, InitOrUpdateRecordsTheUrl) {
  ASSERT_TRUE(init_or_update(std::string("   ")).has_value());
  EXPECT_FALSE(global_proxy_url().has_value());
  ASSERT_TRUE(init_or_update(std::string("http://127.0.0.1:3128")).has_value());
  EXPECT_EQ(global_proxy_url(), "http://127.0.0.1:3128");
  EXPECT_FALSE(init_or_update(std::string("gopher://x")).has_value());
  EXPECT_EQ(global_proxy_url(), "http://127.0.0.1:3128");
}

}  // namespace
}  // namespace larkspan::net::outbound_proxy
