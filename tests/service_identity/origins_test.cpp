// Service origins: which override texts are accepted and how they are written,
// which hosts count as local, and which URLs belong to the service in force.
#include "service_identity/origins.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::service_identity::origins {
namespace {

TEST(Origins, OverrideTextsAreCheckedAndNormalised) {
  // An override text and the form it is stored in.
  struct Case {
    std::string_view text;
    std::optional<std::string_view> origin;  // none: refused
  };
  const Case cases[] = {
      {"https://Console.Example.COM", "https://console.example.com"},
      {"  https://api.example.com/  ", "https://api.example.com"},
      {"https://api.example.com:443", "https://api.example.com"},
      {"https://api.example.com:8443", "https://api.example.com:8443"},
      {"http://127.0.0.1:9999", "http://127.0.0.1:9999"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://[::1]:7000", "http://[::1]:7000"},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
      {"https:console.example.com", "https://console.example.com"},
      {"https://B\u00FCcher.example", "https://xn--bcher-kva.example"},
      {"http://2130706433:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:83540", std::nullopt},
      {"https://api.example.com:65536/", std::nullopt},
      {"https://api.example.com:0", std::nullopt},
      {"http://example.com", std::nullopt},
      {"http://10.0.0.5:80", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"https://user:pw@example.com", std::nullopt},
      {"https://example.com/path", std::nullopt},
      {"https://example.com?q=1", std::nullopt},
      {"https://example.com#f", std::nullopt},
      {"example.com", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_origin_override(c.text);
    if (!c.origin) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().display();
    // The result has two layers: the outer one says the text was acceptable, the inner one that it
    // names an origin.
    ASSERT_TRUE(parsed->has_value()) << c.text;
    EXPECT_EQ(**parsed, *c.origin) << c.text;
  }
  // A blank text is accepted and names no origin, which means "no override" and differs from a
  // refusal.
  for (auto blank : {"", "   "}) {
    auto parsed = parse_origin_override(blank);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->has_value());
  }
}

TEST(Origins, LocalHosts) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://10.1.2.3/", true},
      {"http://127.0.0.1/", true},
      {"http://172.16.0.1/", true},
      {"http://172.31.255.1/", true},
      {"http://172.32.0.1/", false},
      {"http://192.168.1.1/", true},
      {"http://169.254.1.1/", true},
      {"http://8.8.8.8/", false},
      {"http://[::1]/", true},
      // Other forms of this machine.
      {"http://[::ffff:127.0.0.1]:15721/", true},
      {"http://[::ffff:0.0.0.0]/", true},
      {"http://[::]/", true},
      {"http://0.0.0.0/", true},
      {"http://[fd00::1]/", true},
      {"http://[fe80::1]/", true},
      {"http://[2001:db8::1]/", false},
      {"http://localhost./", true},
      {"http://App.Localhost/", true},
      {"http://printer.local/", true},
      {"http://x.test/", true},
      {"http://svc.internal/", true},
      {"http://nas.lan/", true},
      {"http://router.home.arpa/", true},
      {"http://example.com/", false},
      {"http://local/", false},
      {"file:///etc/passwd", false},
      // Numbers the resolver reads as addresses.
      {"https://2130706433/", true},
      {"https://0x7f000001/", true},
      {"https://127.1/", true},
      {"https://0177.0.0.1/", true},
      {"https://2852039166/", true},
      {"https://167772161/", true},
      {"https://134744072/", false},
  };
  for (const auto& [url, local] : cases) {
    auto parsed = boost::urls::parse_uri(url);
    // The parse has to succeed before its result is dereferenced. It takes a host such as
    // 0x7f000001 as written, so reading it as an address is the work of is_local_host.
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(is_local_host(*parsed), local) << url;
  }
}

TEST(Origins, ServiceUrlsFollowTheOriginsInForce) {
  testing::TempHome home;
  // The reset follows the temporary home, so the built-in origins are in force for the first group
  // of checks.
  settings::testing::reset_settings_store();
  EXPECT_TRUE(is_service_url("https://api.larkspan.dev/v1/models"));
  // Host case and an explicit default port make no difference, but scheme and host must match: a
  // sibling host, or http in place of https, is not the service.
  EXPECT_TRUE(is_service_url("https://CONSOLE.larkspan.dev:443/x"));
  EXPECT_FALSE(is_service_url("https://evil.larkspan.dev/"));
  EXPECT_FALSE(is_service_url("http://api.larkspan.dev/"));
  EXPECT_FALSE(is_service_url("http://127.0.0.1:9999/v1"));
  EXPECT_FALSE(is_trusted_service_url("http://127.0.0.1:9999/v1"));
  // This second check is wider: it accepts https for an unrelated host, but loopback http only
  // once that origin is in force, as the lines after the override show.
  EXPECT_TRUE(is_trusted_service_url("https://any.example.com/"));

  ASSERT_TRUE(settings::set_lk_dev_origin_override(settings::OriginOverride{"", "http://127.0.0.1:9999"}));
  EXPECT_TRUE(is_service_url("http://127.0.0.1:9999/v1"));
  EXPECT_TRUE(is_trusted_service_url("http://127.0.0.1:9999/v1"));
  // The port is part of the origin, so 9998 does not match an override on 9999.
  EXPECT_FALSE(is_service_url("http://127.0.0.1:9998/v1"));
  EXPECT_FALSE(is_service_url("https://api.larkspan.dev/v1"));   // the data plane is overridden
  EXPECT_TRUE(is_service_url("https://console.larkspan.dev/"));  // the control plane is not

  // A stored override that fails the check never matches.
  ASSERT_TRUE(settings::set_lk_dev_origin_override(settings::OriginOverride{"http://example.com", ""}));
  // The setter stores this text as it is given; the rule that plain http needs a loopback host is
  // applied when a URL is compared.
  EXPECT_FALSE(is_service_url("http://example.com/"));
  EXPECT_TRUE(is_service_url("https://console.larkspan.dev/"));
  // Drops the override from the store while the temporary home still exists, so later tests do not
  // inherit it.
  settings::testing::reset_settings_store();
}

}  // namespace
}  // namespace larkspan::service_identity::origins
