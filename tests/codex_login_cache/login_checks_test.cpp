// The token and text checks shared by the readers, the install and the opener.
#include "codex/login_cache/login_checks.hpp"

#include <gtest/gtest.h>

#include "codex/login_cache/vault_records.hpp"
#include "login_fixtures.hpp"

namespace larkspan::codex_login_cache {
namespace {

using fixtures::at;
using fixtures::token;

constexpr std::int64_t kNow = 1'800'000'000;

TEST(LoginChecks, AccessTokenExpiryAllowsFiveMinutesOfLateness) {
  EXPECT_TRUE(check_access_token_expiry(token(kNow - 299), at(kNow)));
  auto expired = check_access_token_expiry(token(kNow - 300), at(kNow));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().display(), "官方登录已过期，请等待 larkspan.dev 自动刷新");
}

TEST(LoginChecks, TokenShapes) {
  const std::string payload = base64url_encode(R"({"exp":1900000000})");
  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"three canonical segments", "aGk." + payload + ".c2ln", ""},
      {"padding", "aGk=." + payload + ".c2ln", "官方登录 ID token 格式无效"},
      {"non-canonical trailing bits", "aGl." + payload + ".c2ln", "官方登录 ID token 格式无效"},
      {"two segments", "aGk." + payload, "官方登录 ID token 格式无效"},
      {"four segments", "aGk." + payload + ".c2ln.eA", "官方登录 ID token 格式无效"},
      {"an empty segment", "." + payload + ".c2ln", "官方登录 ID token 格式无效"},
      {"exp as a text", "aGk." + base64url_encode(R"({"exp":"1"})") + ".c2ln",
       "官方登录 ID token 过期时间格式无效"},
      {"exp twice", "aGk." + base64url_encode(R"({"exp":1,"exp":2})") + ".c2ln",
       "官方登录 ID token 过期时间格式无效"},
      {"a control character", "aGk.\x01.c2ln", "官方登录凭据格式无效"},
  };
  for (const auto& c : cases) {
    auto exp = validate_id_token(c.token);
    EXPECT_EQ(exp.has_value(), c.error.empty()) << c.name;
    if (!exp) {
      EXPECT_EQ(exp.error().display(), c.error) << c.name;
    }
  }
}

TEST(LoginChecks, JwtExpiryNumbers) {
  EXPECT_EQ(parse_jwt_expiry(R"({"exp":1700000000.9,"iat":1,"sub":"x"})").value(), 1'700'000'000);
  EXPECT_EQ(parse_jwt_expiry(R"({"exp":-1.9})").value(), -1);
  EXPECT_EQ(parse_jwt_expiry(R"({"exp":99999999999999999999})").value(),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(parse_jwt_expiry(R"({"exp":null})"));
  EXPECT_FALSE(parse_jwt_expiry(R"({"iat":1})"));
}

TEST(LoginChecks, LoginTimes) {
  const UtcTime now = at(1'796'083'200);  // 2026-12-01T00:00:00Z
  const std::pair<std::string, bool> cases[] = {
      {"2026-11-30T12:00:00Z", true},
      {"2026-11-30T12:00:00.123456789Z", true},
      {"2026-11-30T12:00:00.1234567890Z", false},
      {"2026-11-30T12:00:60Z", false},
      {"2026-11-30T12:00:00.Z", false},
      {"2026-11-30 12:00:00Z", false},
      {"2026-02-30T12:00:00Z", false},
      {"2026-12-01T23:59:59Z", true},
      {"2026-12-02T01:00:00Z", false},  // 25 hours ahead
      {"2026-11-30T12:00:00+00:00", false},
  };
  for (const auto& [text, ok] : cases) {
    auto parsed = parse_login_time(text, now);
    EXPECT_EQ(parsed.has_value(), ok) << text;
    if (!parsed) {
      EXPECT_EQ(parsed.error().display(), "官方登录时间格式无效");
    }
  }
}

TEST(LoginChecks, IdentifiersAndTexts) {
  EXPECT_TRUE(validate_account_id("aZ09-.:_|"));
  EXPECT_FALSE(validate_account_id(std::string(257, 'a')));
  EXPECT_FALSE(validate_account_id("a b"));
  EXPECT_EQ(validate_account_id("").error().display(), "官方登录账号标识格式无效");
  EXPECT_TRUE(validate_credential_id(std::string(128, 'c')));
  EXPECT_FALSE(validate_credential_id("a|b"));
  EXPECT_TRUE(check_token_text("with space"));
  EXPECT_FALSE(check_token_text(std::string(16'385, 'a')));
  EXPECT_FALSE(check_token_text("a\xc2\x85"));
}

TEST(LoginChecks, ManagedLoginShapeAndStrictChecks) {
  const UtcTime now = at(1'796'083'200);
  const std::string good = fixtures::managed(token(1'796'083'200 + 3600), "chatgptAuthTokens");
  EXPECT_TRUE(is_managed_login(good));
  EXPECT_TRUE(validate_managed_login(good, now, "chatgptAuthTokens"));
  EXPECT_EQ(validate_managed_login(good, now, "chatgpt").error().display(),
            "官方登录内容不是服务端托管的 ChatGPT 登录");
  EXPECT_FALSE(is_managed_login(fixtures::own_login(token(1))));
  EXPECT_EQ(validate_managed_login("", now, "chatgpt").error().display(), "官方登录内容大小无效");
  EXPECT_EQ(validate_managed_login("{}", now, "chatgpt").error().display(), "官方登录内容格式无效");
}

TEST(LoginChecks, JwtClaimsFacts) {
  const std::string claims =
      R"(,"https://api.openai.com/auth":{"chatgpt_user_id":"  u-1 ","chatgpt_account_id":"acc-9","chatgpt_plan_type":"plus"},)"
      R"("https://api.openai.com/profile":{"email":"me@example.com"})";
  auto facts = decode_jwt_claims(token(1, claims));
  EXPECT_EQ(facts.user_id, "u-1");
  EXPECT_EQ(facts.account_id, "acc-9");
  EXPECT_EQ(facts.plan_type, "plus");
  EXPECT_EQ(facts.email, "me@example.com");
  auto fallback = decode_jwt_claims(token(1, R"(,"https://x/auth":{"chatgpt_user_id":"","user_id":"u-2"})"));
  EXPECT_EQ(fallback.user_id, "u-2");
  EXPECT_FALSE(decode_jwt_claims("no-dots").account_id);
}

}  // namespace
}  // namespace larkspan::codex_login_cache
