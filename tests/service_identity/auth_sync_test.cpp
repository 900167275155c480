// Background sign-in sync: the service origin rules, the origin text check and the
// no-clobber moves of the login cache (the refresh worker has its own file).
#include "service_identity/auth_sync.hpp"

#include <gtest/gtest.h>

#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::service_identity::auth_sync {
namespace {

namespace fs = std::filesystem;
using codex_login_cache::check_origin_text;
using codex_login_cache::install_no_clobber;
using codex_login_cache::restore_claim_no_clobber;
using namespace std::chrono_literals;

// A fresh home with no connection is a normal state, not a failure: the load succeeds and carries
// an empty optional. The two expectations on the result keep those layers apart.
TEST(AuthSync, NotConnectedThroughTheService) {
  larkspan::testing::TempHome home;
  auto connection = load_managed_connection();
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->has_value());
  EXPECT_FALSE(report_openai_rejection());
  EXPECT_FALSE(status_snapshot());
  // A login notice is enough by itself to make a status snapshot appear, even though there is
  // still no connection.
  set_login_notice(LoginNotice{"https://console.larkspan.dev/login", "member"});
  ASSERT_TRUE(status_snapshot());
  EXPECT_EQ(status_snapshot()->sign_in_by, "member");
  // The notice was set through a free function and is not held by this test, so it is taken back
  // before the test returns.
  set_login_notice(std::nullopt);
}

TEST(AuthSync, ServiceOriginJoinsThePath) {
  larkspan::testing::TempHome home;
  // The store is reset after the temporary home exists, so the origin rules are not judged with
  // settings left by an earlier test.
  settings::testing::reset_settings_store();
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"https://api.example.com", "https://api.example.com/v1/team/memory"},
      {"https://api.example.com/", "https://api.example.com/v1/team/memory"},
      {"https://api.example.com/base", std::nullopt},
      {"https://api.example.com?x=1", std::nullopt},
      {"https://api.example.com#f", std::nullopt},
      {"http://api.example.com", std::nullopt},  // plain http off the service origins
      {"not a url", std::nullopt},
  };
  for (const auto& [origin, joined] : cases) {
    auto url = parse_service_origin(origin, "///v1/team/memory");
    if (!joined) {
      ASSERT_FALSE(url) << origin;
      EXPECT_EQ(url.error().display(), "后台下发 origin 格式无效");
    } else {
      ASSERT_TRUE(url) << origin;
      EXPECT_EQ(*url, *joined);
    }
  }
  settings::testing::reset_settings_store();
}

TEST(AuthSync, OriginTextCheck) {
  // The length limit counts bytes and includes its end: 2048 passes, 2049 does not. Tab, 0x7f and
  // the two-byte form of U+0085 are refused as control characters, the lone 0xff because it is not
  // UTF-8, while a valid three-byte character passes.
  const std::pair<std::string, bool> cases[] = {
      {"https://console.example.com", true},
      {"", false},
      {std::string(2048, 'a'), true},
      {std::string(2049, 'a'), false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},
      {"\xe4\xb8\xad", true},
      {"\xff", false},
  };
  for (const auto& [text, ok] : cases) {
    auto checked = check_origin_text(text);
    // The size names the failing case, since some of the texts are unprintable or thousands of
    // bytes long.
    EXPECT_EQ(checked.has_value(), ok) << text.size();
    if (!checked) {
      EXPECT_EQ(checked.error().display(), "后台登录同步地址格式无效");
    }
  }
}

TEST(AuthSync, NoClobberMovesNeverReplaceALoginCache) {
  larkspan::testing::TempHome home;
  const fs::path codex = home.path() / ".codex";
  fs::create_directories(codex);
  const fs::path auth = codex / "auth.json";
  const fs::path temporary = codex / "auth.json.tmp";

  larkspan::testing::write_file(temporary, "new");
  auto moved = install_no_clobber(temporary, auth);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(larkspan::testing::read_file(auth), "new");

  larkspan::testing::write_file(temporary, "newer");
  // Losing to an existing file is a success that carries false. The existing "new" stays, and the
  // temporary file is removed, so a caller has nothing left to tidy up.
  moved = install_no_clobber(temporary, auth);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
  EXPECT_EQ(larkspan::testing::read_file(auth), "new");
  EXPECT_FALSE(fs::exists(temporary));

  // A claim file goes back only where nothing is; a newer file wins.
  const fs::path claim = codex / "auth.json.claim";
  larkspan::testing::write_file(claim, "claimed");
  ASSERT_TRUE(restore_claim_no_clobber(claim, auth));
  EXPECT_EQ(larkspan::testing::read_file(auth), "new");
  EXPECT_FALSE(fs::exists(claim));
  fs::remove(auth);
  larkspan::testing::write_file(claim, "claimed");
  ASSERT_TRUE(restore_claim_no_clobber(claim, auth));
  EXPECT_EQ(larkspan::testing::read_file(auth), "claimed");

  // A folder where the login cache should be is refused.
  fs::remove(auth);
  fs::create_directories(auth);
  larkspan::testing::write_file(temporary, "x");
  // Unlike an existing regular file, which gives false, a directory at the target gives an error.
  moved = install_no_clobber(temporary, auth);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(), "Codex 登录缓存路径必须是普通文件");
}

}  // namespace
}  // namespace larkspan::service_identity::auth_sync
