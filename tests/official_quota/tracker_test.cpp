// The live quota tracker: a scope gives a fresh quota and gives the old one back,
// and the tracker's clock is the one every time-dependent read uses (here the
// expiry of this computer's ChatGPT login).
#include <gtest/gtest.h>

#include <string>

#include "base/support/base64.hpp"
#include "codex/config/codex_config.hpp"
#include "official_quota/official_quota.hpp"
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

TEST(QuotaTracker, TheLoginExpiresOnTheTrackersClock) {
  larkspan::testing::TempHome home;
  const std::string claims = R"({"exp":5000,"https://api.openai.com/auth":{"chatgpt_plan_type":"pro"}})";
  const std::string token = "eyJhbGciOiJub25lIn0." + base64::url_encode(claims) + ".sig";
  larkspan::testing::write_file(
      codex_config::get_codex_auth_path(),
      R"({"tokens":{"access_token":")" + token + R"(","id_token":")" + token + R"(","account_id":"acct-9"}})");
  std::int64_t now = 4'999;
  TrackerScope scope([&now] { return now; });
  EXPECT_TRUE(chatgpt_login_usable());
  EXPECT_EQ(login_probe().plan_type(), std::optional<std::string>("pro"));
  EXPECT_EQ(current_account_id(), std::make_pair(AccountState::Id, std::string("acct-9")));
  now = 5'000;
  EXPECT_FALSE(chatgpt_login_usable());
  EXPECT_EQ(current_account_id().first, AccountState::Unavailable);
}

}  // namespace
}  // namespace larkspan::official_quota
