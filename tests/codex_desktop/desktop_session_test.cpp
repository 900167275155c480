// The desktop login status: the installed state (from a stand-in powershell.exe) with
// the kind of login in Codex's auth.json, a custom Codex folder, and the login modes.
#include "codex/desktop/desktop_session.hpp"

#include <gtest/gtest.h>

#include "base/support/record.hpp"
#include "codex/desktop/chatgpt_app.hpp"
#include "support/fake_powershell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_desktop {
namespace {

using larkspan::testing::FakePowershell;
using larkspan::testing::ScopedEnv;
using larkspan::testing::TempHome;

TEST(DesktopSession, LoginKindsAndTheInstalledState) {
  struct Case {
    std::string name;
    std::optional<std::string> auth_json;
    int installed_exit;
    std::string expected;
  };
  const Case cases[] = {
      {"API key, installed", R"({"OPENAI_API_KEY":"sk-test-123"})", 0,
       R"({"codexAvailable":true,"loggedIn":false,"state":"signed_out","authMethod":"api_key"})"},
      {"no login cache, installed", std::nullopt, 0,
       R"({"codexAvailable":true,"loggedIn":false,"state":"signed_out","authMethod":null})"},
      {"API key, not installed", R"({"OPENAI_API_KEY":"sk-test-123"})", 1,
       R"({"codexAvailable":false,"loggedIn":false,"state":"unavailable","authMethod":"api_key"})"},
      {"unreadable cache, installed", "{not json", 0,
       R"({"codexAvailable":true,"loggedIn":false,"state":"check_failed","authMethod":null})"},
      {"unreadable cache, not installed", "{not json", 1,
       R"({"codexAvailable":false,"loggedIn":false,"state":"unavailable","authMethod":null})"},
  };
  for (const auto& c : cases) {
    TempHome home;
    ScopedEnv codex_home("CODEX_HOME", std::nullopt);
    FakePowershell powershell(home.path());
    powershell.set_exit_code(c.installed_exit);
    if (c.auth_json) larkspan::testing::write_file(home.path() / ".codex" / "auth.json", *c.auth_json);
    const auto status = get_desktop_session_status(true);
    EXPECT_EQ(record::to_compact(status), c.expected) << c.name;
    EXPECT_EQ(powershell.runs(), 1) << c.name;
  }
  forget_desktop_app_status();
}

TEST(DesktopSession, FreshChecksAgainOtherwiseTheCheckIsReused) {
  TempHome home;
  ScopedEnv codex_home("CODEX_HOME", std::nullopt);
  FakePowershell powershell(home.path());
  forget_desktop_app_status();
  get_desktop_session_status(false);
  get_desktop_session_status(false);
  EXPECT_EQ(powershell.runs(), 1);
  get_desktop_session_status(true);
  EXPECT_EQ(powershell.runs(), 2);
  forget_desktop_app_status();
}

TEST(DesktopSession, ACustomCodexFolderIsACheckFailure) {
  TempHome home;
  FakePowershell powershell(home.path());
  ScopedEnv codex_home("CODEX_HOME", (home.path() / "custom").string());
  EXPECT_EQ(record::to_compact(get_desktop_session_status(true)),
            R"({"codexAvailable":false,"loggedIn":false,"state":"check_failed","authMethod":null})");
  EXPECT_EQ(powershell.runs(), 0);
}

TEST(DesktopSession, LoginModes) {
  EXPECT_EQ(parse_login_mode("browser").value(), CodexLoginMode::Browser);
  EXPECT_EQ(parse_login_mode("device").value(), CodexLoginMode::Device);
  for (const char* refused : {"Browser", "DEVICE", "", " browser"}) {
    auto mode = parse_login_mode(refused);
    ASSERT_FALSE(mode) << refused;
    EXPECT_EQ(mode.error().display(), "Unsupported login mode; expected 'browser' or 'device'.");
  }
}

}  // namespace
}  // namespace larkspan::codex_desktop
