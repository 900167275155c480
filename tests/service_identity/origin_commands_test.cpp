// The service origin commands through the command table, and the sign-in
// commands that answer that this device is not connected.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/commands/lk_dev_commands/lk_dev_commands.hpp"
#include "base/support/json_text.hpp"
#include "commands/command_table.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::commands::lk_dev_commands {
namespace {

// Runs commands by name through a table built anew for each test, with the settings kept in a
// temporary home.
class OriginCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    // A failed registration is fatal in SetUp, so the test body is skipped and does not go on with
    // a table that lacks its commands.
    ASSERT_TRUE(register_commands(table));
  }
  void TearDown() override { settings::testing::reset_settings_store(); }
  // Takes the payload as JSON text and blocks until the command has answered. Text that is not
  // JSON makes the parse throw before the command runs.
  CommandOutcome call(std::string_view name, std::string_view payload) {
    return invoke_and_wait(table, name, Payload(boost::json::parse(payload)));
  }
  larkspan::testing::TempHome home;
  CommandTable table;
};

TEST_F(OriginCommands, OverrideIsCheckedStoredShownAndCleared) {
  auto view = call("get_lk_dev_origin_override", "{}");
  ASSERT_TRUE(view.ok);
  // Comparing the compact text pins the order of the members as well as their values. The built-in
  // data plane is one string with two origins separated by a comma.
  EXPECT_EQ(json_text::compact(view.value),
            R"({"controlPlane":"","dataPlane":"","builtInControlPlane":"https://console.larkspan.dev",)"
            R"("builtInDataPlane":"https://console.larkspan.dev,https://api.larkspan.dev"})");

  auto refused =
      call("set_lk_dev_origin_override", R"({"controlPlane":"http://example.com","dataPlane":""})");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error_text().find("服务地址无效"), std::string::npos) << refused.error_text();
  // A refusal must leave the settings untouched, so the stored value is checked as well as the
  // answer.
  EXPECT_FALSE(settings::get_app_settings().lk_dev_origin_override);
  // A port past 65535 is refused, not saved as the port it wraps to (83540 is 18004 + 65536).
  for (const char* port_past_range : {"http://127.0.0.1:83540", "https://console.example.com:99999"}) {
    // The second port covers a remote https host: 99999 would wrap to 34463, which is in range
    // too.
    auto wrapped =
        call("set_lk_dev_origin_override",
             json_text::compact(boost::json::object{{"controlPlane", port_past_range}, {"dataPlane", ""}}));
    EXPECT_FALSE(wrapped.ok) << port_past_range << ": " << json_text::compact(wrapped.value);
    EXPECT_FALSE(settings::get_app_settings().lk_dev_origin_override) << port_past_range;
  }

  auto stored =
      call("set_lk_dev_origin_override", R"({"controlPlane":"","dataPlane":"http://127.0.0.1:9999/"})");
  ASSERT_TRUE(stored.ok) << stored.error_text();
  // The trailing slash is dropped before storing, so the answer and the later view both show the
  // written form of the origin.
  EXPECT_EQ(stored.value.at("dataPlane"), "http://127.0.0.1:9999");
  view = call("get_lk_dev_origin_override", "{}");
  EXPECT_EQ(view.value.at("dataPlane"), "http://127.0.0.1:9999");
  EXPECT_EQ(view.value.at("controlPlane"), "");

  // Reloaded from the file.
  settings::testing::reset_settings_store();
  // The view before the reset could have come from memory; this one has to come from what was
  // saved.
  view = call("get_lk_dev_origin_override", "{}");
  EXPECT_EQ(view.value.at("dataPlane"), "http://127.0.0.1:9999");

  // A lone space counts as blank. With both texts blank the override is removed from the settings,
  // not stored as a pair of empty texts.
  auto cleared = call("set_lk_dev_origin_override", R"({"controlPlane":" ","dataPlane":""})");
  ASSERT_TRUE(cleared.ok);
  EXPECT_FALSE(settings::get_app_settings().lk_dev_origin_override);
  EXPECT_EQ(cleared.value.at("dataPlane"), "");
}

TEST_F(OriginCommands, SignInCommandsAnswerNotConnected) {
  for (auto [name, payload] :
       {std::pair{"sign_in_lk_dev", R"({"provider":"github"})"}, std::pair{"cancel_lk_dev_sign_in", "{}"}}) {
    auto out = call(name, payload);
    EXPECT_FALSE(out.ok) << name;
    // Both commands give the same constant text, although one is sent a provider and the other an
    // empty object.
    EXPECT_EQ(out.error_text(), kNotConnected) << name;
  }
}

}  // namespace
}  // namespace larkspan::commands::lk_dev_commands
