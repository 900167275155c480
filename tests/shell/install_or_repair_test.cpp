// install_or_repair_codex: ready when the ChatGPT desktop application is installed
// (a stand-in powershell.exe says so), else the Store page, else the download page.
#include <gtest/gtest.h>

#include "app/shell/links.hpp"
#include "codex/desktop/chatgpt_app.hpp"
#include "recording_opener.hpp"
#include "settings/store.hpp"
#include "support/fake_powershell.hpp"
#include "support/scoped_env.hpp"

namespace larkspan::links {
namespace {

// Calls install_or_repair_codex with a fake PowerShell and a recording opener, and checks both the
// answer and which pages were opened. True means the application is installed and nothing was
// opened, false means a page was opened instead, and an error means neither was possible. The
// remembered application status is dropped around each test, since an answer kept from one would
// decide the next.
class InstallOrRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    codex_desktop::forget_desktop_app_status();
  }
  void TearDown() override {
    codex_desktop::forget_desktop_app_status();
    settings::testing::reset_settings_store();
  }
  larkspan::testing::TempHome home;
  // Unset for the whole fixture, because a value from the developer's environment would lead into
  // the custom-folder failure.
  larkspan::testing::ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
};

TEST_F(InstallOrRepair, ReadyWhenInstalledElseTheStorePage) {
  larkspan::testing::RecordingOpener opener{home.path()};
  larkspan::testing::FakePowershell powershell(home.path());
  auto ready = install_or_repair_codex();
  ASSERT_TRUE(ready) << ready.error().display();
  EXPECT_TRUE(*ready);
  EXPECT_EQ(powershell.runs(), 1);
  EXPECT_TRUE(opener.opened().empty());

  powershell.set_exit_code(1);
  // The status is not forgotten between the calls, so this also shows that an earlier "installed"
  // is not reused once the check fails.
  ready = install_or_repair_codex();
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  EXPECT_EQ(opener.opened(), std::vector<std::string>{std::string(codex_desktop::kChatGptStoreLink)});
}

TEST_F(InstallOrRepair, NeitherPageOpens) {
  larkspan::testing::RecordingOpener opener{home.path(), 1};
  larkspan::testing::NoPowershell none;
  auto ready = install_or_repair_codex();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().display(), "Could not open the official ChatGPT download page.");
  // Both attempts are recorded although they fail: the Store page first, then the download page.
  EXPECT_EQ(opener.opened().size(), 2U);
}

TEST_F(InstallOrRepair, ACustomCodexFolderFailsFirst) {
  larkspan::testing::RecordingOpener opener{home.path()};
  larkspan::testing::FakePowershell powershell(home.path());
  larkspan::testing::ScopedEnv custom("CODEX_HOME", (home.path() / "custom").string());
  auto ready = install_or_repair_codex();
  ASSERT_FALSE(ready);
  // The folder check comes before everything else, so neither PowerShell nor the opener is
  // started.
  EXPECT_EQ(powershell.runs(), 0);
  EXPECT_TRUE(opener.opened().empty());
}

}  // namespace
}  // namespace larkspan::links
