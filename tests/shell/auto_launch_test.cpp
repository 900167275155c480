// Launch at login on Linux: the own item's autostart entry is written and
// removed, the old items are never created, and the adoption keeps
// `launchOnStartup` in line.
#include "app/shell/auto_launch.hpp"

#include <gtest/gtest.h>

#include "platform/autostart.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::auto_launch {
namespace {

// Drives the login-item functions against real entry files in a temporary home and reads the
// outcome back through check_state. Items are addressed by number: 0 is created, queried and
// removed here, while 1 and 2 refuse to be enabled, though 1 can still be queried and disabled.
// The settings store is reset on both sides of a test because adoption writes launch_on_startup
// into it.
class AutoLaunch : public ::testing::Test {
 protected:
  void SetUp() override { settings::testing::reset_settings_store(); }
  void TearDown() override { settings::testing::reset_settings_store(); }
  larkspan::testing::TempHome home;
};

TEST_F(AutoLaunch, OnAndOffWriteAndRemoveTheEntry) {
  const auto entry = home.path() / ".config" / "autostart" / "Larkspan.desktop";
  EXPECT_EQ(check_state(0), false);
  ASSERT_TRUE(enable_item(0));
  ASSERT_TRUE(std::filesystem::exists(entry));
  const std::string text = larkspan::testing::read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos);
  EXPECT_NE(text.find("Exec=\""), std::string::npos);
  EXPECT_EQ(check_state(0), true);
  ASSERT_TRUE(disable(0));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(disable(0)) << "removing a missing entry succeeds";

  // A refusal must come before any write, so the old item's entry path is checked to be still
  // empty afterwards.
  EXPECT_EQ(enable_item(1).error().display(), "不允许重新启用旧版 Quillmere 开机自启");
  EXPECT_EQ(enable_item(2).error().display(), "不允许重新启用上游旧版开机自启");
  EXPECT_FALSE(std::filesystem::exists(platform::autostart_entry_path("Quillmere")));
}

TEST_F(AutoLaunch, SwitchedOffEntryDoesNotCount) {
  larkspan::testing::write_file(platform::autostart_entry_path("Quillmere"),
                                "[Desktop Entry]\nType=Application\nExec=/opt/q\nHidden=true\n");
  // The entry file exists at this point, so presence alone is not enough: Hidden=true makes the
  // state false.
  EXPECT_EQ(check_state(1), false);
  larkspan::testing::write_file(platform::autostart_entry_path("Quillmere"),
                                "[Desktop Entry]\nExec=/opt/q\n");
  // The rewritten file has neither Hidden nor Type and counts as on.
  EXPECT_EQ(check_state(1), true);
  ASSERT_TRUE(disable(1));
  EXPECT_EQ(check_state(1), false);
}

TEST_F(AutoLaunch, AdoptionCreatesTheItemAndStoresTheSetting) {
  EXPECT_FALSE(settings::get_app_settings().launch_on_startup);
  // One call changes both sides: the entry appears and the stored setting goes from false to true.
  ASSERT_TRUE(migrate_login_item());
  EXPECT_EQ(check_state(0), true);
  EXPECT_TRUE(settings::get_app_settings().launch_on_startup);
  ASSERT_TRUE(migrate_login_item()) << "already adopted: nothing to do";
}

}  // namespace
}  // namespace larkspan::auto_launch
