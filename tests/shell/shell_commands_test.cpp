// The shell's commands as the user interface calls them: by name, with camelCase keys.
#include "app/shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "recording_opener.hpp"
#include "support/temp_home.hpp"

namespace larkspan::shell {
namespace {

using window_theme::Theme;

struct ShellCommands : ::testing::Test {
  larkspan::testing::TempHome home;
  larkspan::testing::RecordingOpener opener{home.path()};
  std::shared_ptr<ShellServices> services = std::make_shared<ShellServices>();
  commands::CommandTable table;
  void SetUp() override { ASSERT_TRUE(register_commands(table, services)); }
};

TEST_F(ShellCommands, WindowThemeFollowsTheSystemUnlessExactlyDarkOrLight) {
  const std::pair<const char*, Theme> cases[] = {
      {"dark", Theme::Dark}, {"Dark", Theme::System},  {"light", Theme::Light},
      {"", Theme::System},   {"dark ", Theme::System}, {"LIGHT", Theme::System},
  };
  for (auto [text, theme] : cases) {
    services->theme->apply(Theme::Light == theme ? Theme::Dark : Theme::Light);
    auto outcome = commands::invoke_and_wait(table, "set_window_theme", boost::json::object{{"theme", text}});
    ASSERT_TRUE(outcome.ok) << text << ": " << outcome.error_text();
    EXPECT_TRUE(outcome.value.is_null()) << text;
    EXPECT_EQ(services->theme->current(), theme) << text;
  }
  auto missing = commands::invoke_and_wait(table, "set_window_theme", boost::json::object{});
  EXPECT_FALSE(missing.ok);
}

TEST_F(ShellCommands, MicrophonePrivacySettingsAnswerTrueOrTheOpenerFailure) {
  auto opened = commands::invoke_and_wait(table, "open_microphone_privacy_settings", boost::json::object{});
  ASSERT_TRUE(opened.ok) << opened.error_text();
  EXPECT_EQ(opened.value, boost::json::value(true));
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{"ms-settings:privacy-microphone"}));

  larkspan::testing::RecordingOpener failing{home.path() / "failing", 1};
  auto refused = commands::invoke_and_wait(table, "open_microphone_privacy_settings", boost::json::object{});
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error_text().starts_with("打开系统设置失败。\n")) << refused.error_text();
}

}  // namespace
}  // namespace larkspan::shell
