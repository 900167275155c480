// The live quota tracker: a scope gives a fresh quota and gives the old one back,
// and the tracker's view of this computer's ChatGPT login is the login cache's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/support/base64.hpp"
#include "codex/config/codex_config.hpp"
#include "official_quota/official_quota.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::official_quota {
namespace {

TEST(QuotaTracker, AScopeGivesAFreshQuotaAndRestoresTheOneBefore) {
  TrackerScope outer;
  QuotaSettings settings;
  settings.official_first = true;
  set_settings(settings);
  inflight_official() = 2;
  lock_state()->account_id = "acct-1";
  {
    TrackerScope inner([] { return std::int64_t{1'000}; });
    EXPECT_EQ(&tracker(), &inner.tracker());
    EXPECT_FALSE(settings_snapshot().official_first);
    EXPECT_FALSE(official_first_flag().load());
    EXPECT_EQ(inflight_official().load(), 0u);
    EXPECT_FALSE(lock_state()->account_id);
    EXPECT_EQ(now_unix_secs(), 1'000);
  }
  EXPECT_EQ(&tracker(), &outer.tracker());
  EXPECT_TRUE(settings_snapshot().official_first);
  EXPECT_TRUE(official_first_flag().load());
  EXPECT_EQ(inflight_official().load(), 2u);
  EXPECT_EQ(lock_state()->account_id, std::optional<std::string>("acct-1"));
}

TEST(QuotaTracker, TheLoginComesFromTheLoginCache) {
  // The login is Codex's own reading of auth.json: a managed login counts until a
  // week after its token expired, on the real UTC clock the reader uses.
  larkspan::testing::TempHome home;
  larkspan::testing::ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  const std::int64_t real_now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto managed = [](std::int64_t exp) {
    const std::string claims =
        R"({"exp":)" + std::to_string(exp) + R"(,"https://api.openai.com/auth":{"chatgpt_plan_type":"pro"}})";
    const std::string token =
        base64::url_encode(R"({"alg":"none"})") + "." + base64::url_encode(claims) + ".c2ln";
    return R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":")" + token +
           R"(","access_token":")" + token + R"(","refresh_token":"","account_id":"acct-9"},)" +
           R"("last_refresh":"2026-01-01T00:00:00Z"})";
  };
  TrackerScope scope([] { return std::int64_t{1}; });  // the tracker's clock does not decide the login
  larkspan::testing::write_file(codex_config::get_codex_auth_path(), managed(real_now + 3'600));
  EXPECT_TRUE(chatgpt_login_usable());
  EXPECT_EQ(login_probe().plan_type(), std::optional<std::string>("pro"));
  EXPECT_EQ(current_account_id(), std::make_pair(AccountState::Id, std::string("acct-9")));
  larkspan::testing::write_file(codex_config::get_codex_auth_path(), managed(real_now - 8 * 86'400));
  EXPECT_FALSE(chatgpt_login_usable());
  EXPECT_EQ(current_account_id().first, AccountState::Unavailable);
  // Only a token without the rest of a login is no ChatGPT login at all.
  larkspan::testing::write_file(codex_config::get_codex_auth_path(), R"({"tokens":{"access_token":"tok"}})");
  EXPECT_FALSE(chatgpt_login_usable());
}

}  // namespace
}  // namespace larkspan::official_quota
