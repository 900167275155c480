// The proxy page's read-outs through the command table: the notice ring and the
// personal login view of the web-search fallback.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "net/outbound_proxy/http_client.hpp"
#include "proxy/core/notices.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
namespace notices = larkspan::proxy::notices;

TEST(ProxyNoticesCommands, ListOldestFirstClearAnswersNullAndIdsKeepGrowing) {
  TakeoverFixture f;
  ASSERT_TRUE(f.invoke("proxy_notices_clear").ok);
  const auto first = notices::push_notice("payload_shrunk", std::string("p1"), std::string("gpt-5"),
                                          notices::NoticeSeverity::Warning, std::string("  cut 3 images  "));
  const auto second = notices::push_notice("catalog_stale", std::nullopt, std::nullopt,
                                           notices::NoticeSeverity::Info, std::nullopt);
  auto listed = f.invoke("proxy_notices_list");
  ASSERT_TRUE(listed.ok) << listed.error_text();
  const auto& list = listed.value.as_array();
  ASSERT_EQ(list.size(), 2u);
  const auto& oldest = list[0].as_object();
  EXPECT_EQ(oldest.at("id").to_number<std::uint64_t>(), first.id);
  EXPECT_EQ(oldest.at("kind").as_string(), "payload_shrunk");
  EXPECT_EQ(oldest.at("severity").as_string(), "warning");
  EXPECT_EQ(oldest.at("providerId").as_string(), "p1");
  EXPECT_EQ(oldest.at("model").as_string(), "gpt-5");
  EXPECT_EQ(oldest.at("detail").as_string(), "cut 3 images");
  EXPECT_EQ(oldest.at("count").to_number<int>(), 1);
  for (const char* key : {"atMs", "lastAtMs"}) EXPECT_TRUE(oldest.at(key).is_number()) << key;
  EXPECT_EQ(list[1].as_object().at("kind").as_string(), "catalog_stale");
  EXPECT_TRUE(list[1].as_object().at("providerId").is_null());

  auto cleared = f.invoke("proxy_notices_clear");
  ASSERT_TRUE(cleared.ok);
  EXPECT_TRUE(cleared.value.is_null());
  EXPECT_TRUE(f.invoke("proxy_notices_list").value.as_array().empty());

  const auto after = notices::push_notice("payload_shrunk", std::string("p1"), std::string("gpt-5"),
                                          notices::NoticeSeverity::Warning, std::string("cut 3 images"));
  EXPECT_GT(after.id, second.id);
  EXPECT_EQ(f.invoke("proxy_notices_list").value.as_array().size(), 1u);
  f.invoke("proxy_notices_clear");
}

TEST(WebSearchFallbackStatus, PersonalLoginViewNeverCarriesTheToken) {
  TakeoverFixture f;
  const auto auth = f.codex_home() / "auth.json";
  std::filesystem::create_directories(f.codex_home());
  auto write_auth = [&](std::string_view text) {
    write_file(auth, text);
    std::filesystem::permissions(auth,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
  };

  auto none = f.invoke("web_search_fallback_status");
  ASSERT_TRUE(none.ok) << none.error_text();
  EXPECT_EQ(none.value, json::parse(R"({"personalAuth":false})"));

  write_auth(R"({"tokens":{"access_token":"secret-access-token","account_id":"acct-7"}})");
  auto login = f.invoke("web_search_fallback_status");
  ASSERT_TRUE(login.ok) << login.error_text();
  EXPECT_EQ(login.value, json::parse(R"({"personalAuth":true,"accountId":"acct-7"})"));
  EXPECT_EQ(json::serialize(login.value).find("secret-access-token"), std::string::npos);

  write_auth(R"({"OPENAI_API_KEY":"sk-key"})");
  EXPECT_EQ(f.invoke("web_search_fallback_status").value, json::parse(R"({"personalAuth":false})"));

  write_auth("{not json");
  auto bad = f.invoke("web_search_fallback_status");
  ASSERT_TRUE(bad.ok) << bad.error_text();
  EXPECT_EQ(bad.value, json::parse(R"({"personalAuth":false,
      "personalBlockedReason":"ChatGPT authentication cache is not valid JSON"})"));
}

}  // namespace
}  // namespace larkspan::testing

namespace larkspan::testing {
namespace {

// set_egress_proxy_settings checks the address before it stores anything: a blank one means
// no proxy, a bad one or one pointing at this program's own proxy changes nothing.
TEST(EgressProxyCommand, ValidatesBeforeItStores) {
  TakeoverFixture f;
  const auto save = [&](bool openai, bool relay, std::string url) {
    return f.invoke("set_egress_proxy_settings",
                    json::object{{"settings", json::object{{"openaiViaProxy", openai},
                                                           {"relayViaProxy", relay},
                                                           {"proxyUrl", std::move(url)}}}});
  };
  auto stored = save(true, false, " socks5://127.0.0.1:7890 ");
  ASSERT_TRUE(stored.ok) << stored.error_text();
  const auto kept = stored.value;
  EXPECT_EQ(kept.at("openaiViaProxy"), true);
  EXPECT_EQ(kept.at("relayViaProxy"), false);
  EXPECT_NE(std::string(kept.at("proxyUrl").as_string()).find("socks5://127.0.0.1:7890"), std::string::npos)
      << kept;
  EXPECT_EQ(f.invoke("get_egress_proxy_settings").value, kept);

  const std::uint16_t own = larkspan::net::outbound_proxy::proxy_port();
  const std::pair<std::string, std::string> refused[] = {
      {"ftp://127.0.0.1:21", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      {"not a url", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      // Hosts a URL's grammar takes but no machine has, and control characters.
      {"=", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      {"socks5://=:1080", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      {"http://a%00b:7890", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      {std::string("127.0.0.1:7890\0", 15),
       "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      {"127.0.0.1\x01:7890", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      {"http://127.0.0.1:" + std::to_string(own),
       "代理地址指向 Larkspan 自身。\n请改填 Clash 等本机代理的端口。"},
      // Ports past 65535 (which Boost.URL alone reads modulo 65536: 80800 as 15264).
      {"http://127.0.0.1:65536", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      {"http://127.0.0.1:80800", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      {"socks5://127.0.0.1:149076", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      {"127.0.0.1:83540", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      // Ports that are no number (which Boost.URL alone reads as port 8 and path "a").
      {"http://127.0.0.1:8a", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      {"socks5://127.0.0.1:-1", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      {"http://[::1]:78a0", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      // A fragment, which no proxy request can carry.
      {"http://127.0.0.1:3128#f", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      {"http://127.0.0.1:3128/#", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
      {"127.0.0.1:3128#", "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"},
  };
  // Every other way of writing this machine's address that a connection reaches.
  for (const char* host : {"127.1", "0.0.0.0", "localhost.", "[::ffff:127.0.0.1]", "2130706433", "0x7f.0.0.1",
                           "[::]", "app.localhost", "[::ffff:0.0.0.0]", "[::ffff:0:0]", "[::FFFF:7F00:2]"}) {
    for (const char* scheme : {"http://", "socks5://", ""}) {
      const std::string url = std::string(scheme) + host + ":" + std::to_string(own);
      auto failed = save(true, true, url);
      ASSERT_FALSE(failed.ok) << url;
      EXPECT_EQ(failed.error_text(), "代理地址指向 Larkspan 自身。\n请改填 Clash 等本机代理的端口。") << url;
      EXPECT_EQ(f.invoke("get_egress_proxy_settings").value, kept) << url << ": nothing stored";
    }
  }
  for (const auto& [url, text] : refused) {
    auto failed = save(false, true, url);
    ASSERT_FALSE(failed.ok) << url;
    EXPECT_EQ(failed.error_text(), text) << url;
    EXPECT_EQ(f.invoke("get_egress_proxy_settings").value, kept) << url << ": nothing stored";
  }

  for (const std::string port : {"0", "65535", ""}) {
    const std::string url = "http://127.0.0.1:" + port;
    auto saved = save(false, true, url);
    ASSERT_TRUE(saved.ok) << url << ": " << saved.error_text();
    EXPECT_EQ(saved.value.at("proxyUrl").as_string(), url);
  }

  auto blank = save(false, false, "   ");
  ASSERT_TRUE(blank.ok) << blank.error_text();
  EXPECT_EQ(blank.value.at("proxyUrl"), "");
  EXPECT_EQ(f.invoke("get_egress_proxy_settings").value, blank.value);
}

}  // namespace
}  // namespace larkspan::testing
