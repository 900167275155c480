// Device connection codes, the claim answer's records and the opening of its
// official login: every check a hostile or stale answer meets.
#include "accounts/connection_code.hpp"

#include <gtest/gtest.h>

#include "claim_fixtures.hpp"

namespace larkspan::accounts {
namespace {

using codex_login_cache::base64url_encode;
using codex_login_cache::format_utc_time;
using codex_login_cache::parse_codex_auth_json;
using codex_login_cache::utc_now;
using codex_login_cache::UtcTime;

namespace claims = larkspan::testing::claims;

TEST(ConnectionCode, ParsingPastedText) {
  const claims::Code code;
  auto parsed = parse_connection_code(" \r\n" + code.text() + "\n  ");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(code.text().size(), 115u);
  EXPECT_EQ(parsed->claim_id, code.claim_id());
  EXPECT_EQ(parsed->payload_key, code.key);
  const std::string key = base64url_encode(code.key);
  const std::string secret = base64url_encode(code.secret);
  const std::pair<std::string, std::string> refused[] = {
      {"VYQ3." + code.claim_id() + "=." + secret + "." + key, "配置与登录 Key 格式无效"},
      {"VYQ3." + code.claim_id().substr(1) + "." + secret + "." + key, "配置与登录 Key 格式无效"},
      {code.text() + ".AAAA", "配置与登录 Key 格式无效"},
      {"VYQ2." + code.claim_id() + "." + secret + "." + key, "当前版本仅支持 VYQ3 设备连接码"},
      {"VYQ", "当前版本仅支持 VYQ3 设备连接码"},
      {std::string(129, 'V'), "配置与登录 Key 格式无效"},
      {std::string(4'097, ' '), "配置与登录 Key 格式无效"},
  };
  for (const auto& [text, error] : refused) {
    auto r = parse_connection_code(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), error) << text;
  }
}

TEST(ConnectionCode, ClaimAnswerRecords) {
  EXPECT_EQ(probe_claim_version(R"({"version":4,"anything":{"x":[1]}})").value(), 4u);
  EXPECT_FALSE(probe_claim_version(R"({"version":3.0})"));
  EXPECT_FALSE(probe_claim_version(R"({"version":3,"version":3})"));
  const claims::Code code;
  const std::string body = claims::seal(code, {}, utc_now());
  ASSERT_TRUE(parse_claim_response(body));
  auto with = [&](std::string_view extra) {
    return body.substr(0, body.size() - 1) + std::string(extra) + "}";
  };
  EXPECT_FALSE(parse_claim_response(with(R"(,"extra":1)")));
  auto binding = parse_claim_response(with(R"(,"deviceBinding":{},"seatExpiresAt":null)"));
  ASSERT_TRUE(binding);
  EXPECT_TRUE(binding->has_device_binding());
  EXPECT_FALSE(binding->seat_expires_at);
  EXPECT_FALSE(parse_claim_response(with(R"(,"deviceBinding":null)"))->has_device_binding());
  std::string text_flag = body;
  text_flag.replace(text_flag.find(R"("enabled":true)"), 14, R"("enabled":"true")");
  EXPECT_FALSE(parse_claim_response(text_flag));
  std::string no_format = body;
  no_format.replace(no_format.find(R"(,"apiFormat":"openai_responses")"), 31, "");
  auto missing = parse_claim_response(no_format);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("apiFormat"), std::string::npos);
}

TEST(ConnectionCode, OpeningTheOfficialLogin) {
  const claims::Code code;
  auto parsed = parse_connection_code(code.text()).value();
  const UtcTime now = utc_now();
  const std::int64_t secs = now.time_since_epoch().count();
  const auto client = this_client();
  EXPECT_EQ(client.platform, "linux-x86_64");

  auto opened = decrypt_official_login(claims::seal(code, {}, now), parsed, client, now);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->credential_id, "cred-1");
  EXPECT_EQ(opened->provider.api_key, "sk-managed-provider");
  EXPECT_TRUE(opened->routing_enabled);
  auto managed = parse_codex_auth_json(opened->managed_content);
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->auth_mode, "chatgpt");

  struct Case {
    std::string name;
    claims::Answer answer;
    std::string error_start;
  };
  auto answer = [](auto edit) {
    claims::Answer a;
    edit(a);
    return a;
  };
  const Case cases[] = {
      {"version 2", answer([](auto& a) { a.version = 2; }), "lk_dev_config_version_unsupported: "},
      {"another issuer", answer([](auto& a) { a.issuer = "x"; }), "lk_dev_issuer_invalid: "},
      {"expiry with a fraction", answer([](auto& a) { a.expires_at = "2030-01-01T00:00:00.5Z"; }),
       "lk_dev_expiry_invalid: "},
      {"expires this second", answer([&](auto& a) { a.expires_at = format_utc_time(now); }),
       "lk_dev_config_expired: "},
      {"login not kept", answer([](auto& a) { a.preserve_official_login = false; }),
       "lk_dev_official_login_required: "},
      {"issued 25 hours ahead",
       answer([&](auto& a) { a.issued_at = format_utc_time(now + std::chrono::hours(25)); }),
       "官方登录时间格式无效"},
      {"credentialId altered", answer([](auto& a) { a.tamper = "credentialId"; }),
       "官方登录解密失败，请重新获取 Key"},
      {"issuedAt altered", answer([](auto& a) { a.tamper = "issuedAt"; }),
       "官方登录解密失败，请重新获取 Key"},
      {"expiresAt altered", answer([](auto& a) { a.tamper = "expiresAt"; }),
       "官方登录解密失败，请重新获取 Key"},
      {"replaceExisting altered", answer([](auto& a) { a.tamper = "replaceExisting"; }),
       "官方登录解密失败，请重新获取 Key"},
      {"another platform", answer([](auto& a) { a.client_platform = "windows-x86_64"; }),
       "官方登录解密失败，请重新获取 Key"},
      {"token for 10 minutes", answer([&](auto& a) { a.login = claims::delivered_login(secs + 600); }),
       "官方登录 access token 有效期不足"},
      {"a refresh token", answer([&](auto& a) {
         a.login = claims::delivered_login(secs + 7200);
         a.login.replace(a.login.find(R"("refresh_token":"")"), 18, R"("refresh_token":"r")");
       }),
       "官方登录内容不得包含 refresh token"},
      {"an empty sync key", answer([](auto& a) { a.sync_key = ""; }),
       "登录保险库记录中的后台同步凭据格式无效"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_official_login(claims::seal(code, c.answer, now), parsed, client, now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().display().starts_with(c.error_start)) << c.name << ": " << r.error().display();
  }
  EXPECT_TRUE(decrypt_official_login(
      claims::seal(code, answer([&](auto& a) { a.login = claims::delivered_login(secs + 960); }), now),
      parsed, client, now))
      << "16 minutes are enough";
  claims::Code other;
  other.key = std::string(32, 'o');
  EXPECT_EQ(decrypt_official_login(claims::seal(other, {}, now), parsed, client, now).error().display(),
            "官方登录解密失败，请重新获取 Key");
  EXPECT_TRUE(decrypt_official_login("{}", parsed, client, now)
                  .error()
                  .display()
                  .starts_with("lk_dev_response_invalid: "));
}

TEST(ConnectionCode, PrivateAddresses) {
  for (std::string_view refused : {"100.100.1.1", "192.0.2.5", "198.19.0.1", "2001:db8::1", "2002::1",
                                   "3fff::1", "::1", "::ffff:10.0.0.1", "127.0.0.1", "10.1.2.3"}) {
    auto r = is_private_address_url(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_TRUE(r.error().display().starts_with("url_private_address: ")) << refused;
  }
  for (std::string_view accepted : {"8.8.8.8", "100.128.0.1", "2606:4700::1111"}) {
    EXPECT_TRUE(is_private_address_url(accepted)) << accepted;
  }
}

}  // namespace
}  // namespace larkspan::accounts
