// The login cache reader on a real auth.json in a temporary home: the kind of
// login, the bearer token, the account facts, and the files it refuses to read.
#include "codex/login_cache/login_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "login_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_login_cache {
namespace {

namespace fs = std::filesystem;
using fixtures::token;

class LoginCache : public ::testing::Test {
 protected:
  larkspan::testing::TempHome home;
  larkspan::testing::ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  fs::path auth() const { return home.path() / ".codex" / "auth.json"; }
  void write(std::string_view bytes) { larkspan::testing::write_file(auth(), bytes); }
  static std::int64_t now() { return utc_now().time_since_epoch().count(); }
};

TEST_F(LoginCache, KindOfEveryLogin) {
  const std::int64_t day = 86'400;
  struct Case {
    std::string name;
    std::string content;
    std::optional<LoginKind> kind;  // none: an error
  };
  const Case cases[] = {
      {"the user's own login", fixtures::own_login(token(now() - 30 * day)), LoginKind::ChatGpt},
      {"a fresh managed login", fixtures::managed(token(now() + 3600)), LoginKind::ChatGpt},
      {"a managed login expired 3 days ago", fixtures::managed(token(now() - 3 * day), "chatgptAuthTokens"),
       LoginKind::ChatGpt},
      {"a managed login expired 8 days ago", fixtures::managed(token(now() - 8 * day)), std::nullopt},
      {"an API key", R"({"OPENAI_API_KEY":"sk-test"})", LoginKind::ApiKey},
      {"an access token only", R"({"tokens":{"access_token":"abc"}})", LoginKind::AccessTokenOnly},
      {"nothing", "{}", LoginKind::NoLogin},
      {"a repeated key", R"({"OPENAI_API_KEY":"a","OPENAI_API_KEY":"b"})", std::nullopt},
      {"no refresh token in a chatgptAuthTokens login",
       R"({"auth_mode":"chatgptAuthTokens","tokens":{"id_token":")" + token(now() + 3600) +
           R"(","access_token":")" + token(now() + 3600) +
           R"(","account_id":"a"},"last_refresh":"2026-01-01T00:00:00Z"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.content);
    auto kind = inspect_login_cache();
    ASSERT_EQ(kind.has_value(), c.kind.has_value()) << c.name << ": " << (kind ? "" : kind.error().display());
    if (c.kind) {
      EXPECT_EQ(*kind, *c.kind) << c.name;
    }
  }
  write(cases[8].content);
  EXPECT_EQ(inspect_login_cache().error().display(),
            "ChatGPT authentication cache contains an unexpected refresh token");
  write(cases[3].content);
  EXPECT_EQ(inspect_login_cache().error().display(), "官方登录已过期，请等待 larkspan.dev 自动刷新");
  fs::remove(auth());
  EXPECT_EQ(inspect_login_cache().value(), LoginKind::Missing);
}

TEST_F(LoginCache, UnsafeFilesAreNotRead) {
  write(std::string(49'153, ' '));
  EXPECT_EQ(inspect_login_cache().error().display(),
            "ChatGPT authentication cache is not a safe regular file");
  fs::remove(auth());
  const fs::path target = home.path() / "elsewhere.json";
  larkspan::testing::write_file(target, R"({"OPENAI_API_KEY":"sk-test"})");
  fs::create_symlink(target, auth());
  EXPECT_EQ(read_chatgpt_auth_cache().error().display(),
            "ChatGPT authentication cache is not a safe regular file");
  fs::remove(auth());
  fs::create_directories(auth());
  EXPECT_EQ(inspect_login_cache().error().display(),
            "ChatGPT authentication cache is not a safe regular file");
}

TEST_F(LoginCache, BearerTokenAndAccount) {
  EXPECT_FALSE(read_chatgpt_auth_cache().value()) << "no file";
  write(R"({"tokens":{"access_token":"ab\/cd","account_id":"  acct-7  "}})");
  auto cache = read_chatgpt_auth_cache();
  ASSERT_TRUE(cache && *cache);
  EXPECT_EQ((*cache)->access_token, "ab/cd") << "escapes are decoded";
  EXPECT_EQ((*cache)->account_id, "acct-7");
  write(R"({"tokens":{"access_token":"   "}})");
  EXPECT_FALSE(read_chatgpt_auth_cache().value()) << "a blank token is no login";
  for (std::string_view bad : {R"({"tokens":{"access_token":"a","access_token":"b"}})", R"({"tokens":[]})"}) {
    write(bad);
    EXPECT_EQ(read_chatgpt_auth_cache().error().display(), "ChatGPT authentication cache is not valid JSON")
        << bad;
  }
  write(
      fixtures::managed(token(now() + 3600, R"(,"https://api.openai.com/auth":{"chatgpt_plan_type":"team"})"),
                        "chatgpt", "acct-managed"));
  auto account = read_chatgpt_account();
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->plan_type, "team");
  EXPECT_EQ((*account)->account_id, "acct-managed") << "the cache's account id when the token has none";
}

TEST_F(LoginCache, CustomCodexHomeIsRefusedByTheBackEndReaders) {
  larkspan::testing::ScopedEnv custom{"CODEX_HOME", (home.path() / "other").string()};
  EXPECT_FALSE(read_chatgpt_auth_cache());
  EXPECT_FALSE(inspect_login_cache());
}

}  // namespace
}  // namespace larkspan::codex_login_cache
