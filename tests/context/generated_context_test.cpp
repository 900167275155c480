// The generated context as the build made it: the configuration's values, the
// update key's form, the package identity, and the start-up thread's exit 101
// when the context cannot be built.
#include "app/context/generated_context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/context_startup.hpp"
#include "app/shell/minisign.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "base/support/json_text.hpp"
#include "built_context.hpp"

namespace larkspan::context {
namespace {

using testing::built;

TEST(GeneratedContext, IdentityWindowAndPolicies) {
  const auto& c = built().config;
  EXPECT_EQ(c.product_name, "Larkspan");
  EXPECT_EQ(c.version, "0.5.96");
  EXPECT_EQ(c.identifier, "dev.larkspan.desktop");
  EXPECT_NE(c.identifier, built().package.package_name);
  EXPECT_EQ(built().package.package_name, "lk-dev");
  EXPECT_EQ(built().package.version.major, 0u);
  EXPECT_EQ(built().package.version.minor, 5u);
  EXPECT_EQ(built().package.version.patch, 96u);
  EXPECT_EQ(built().package.description.size(), 89u);

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Larkspan");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 650);
  EXPECT_EQ(w.min_width, 640);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_FALSE(w.x);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);

  EXPECT_EQ(c.csp.size(), 199u);
  EXPECT_EQ(c.csp.find("ws:"), std::string::npos);
  EXPECT_EQ(c.dev_csp, c.csp + " ws://localhost:3000");
  EXPECT_EQ(c.dev_url, "http://localhost:3000/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(json_text::compact(*c.plugin("deep-link")), R"({"desktop":{"schemes":["larkspan"]}})");

  const auto& icon = built().default_window_icon;
  ASSERT_EQ(icon.size(), 32u * 32u * 4u);
  int transparent = 0;
  for (std::size_t i = 3; i < icon.size(); i += 4) transparent += icon[i] == '\0';
  EXPECT_GT(transparent, 0);
}

TEST(GeneratedContext, UpdaterSettingsKeepTheirOrderAndCarryAMinisignKey) {
  const auto settings = updater_settings(built());
  ASSERT_TRUE(settings.is_object());
  std::vector<std::string> keys;
  for (const auto& member : settings.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_EQ(json_text::compact(settings.at("endpoints")),
            R"(["https://console.larkspan.dev/desktop/v1/updates/latest.json"])");
  EXPECT_EQ(json_text::compact(settings.at("windows")), R"({"installMode":"passive"})");

  const std::string pubkey(settings.at("pubkey").as_string());
  ASSERT_EQ(pubkey.size(), 152u);
  const auto file = base64::decode(pubkey);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 114u);
  const auto newline = file->find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string comment = file->substr(0, newline);
  ASSERT_TRUE(comment.starts_with("untrusted comment: minisign public key: ")) << comment;
  const std::string key_id_hex = comment.substr(comment.size() - 16);
  const std::string record_text = file->substr(newline + 1);
  ASSERT_EQ(record_text.size(), 57u);
  EXPECT_EQ(record_text.back(), '\n');
  const auto record = base64::decode(record_text.substr(0, 56));
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), 42u);
  EXPECT_EQ(record->substr(0, 2), "Ed");
  // The comment names the key id (little-endian in the record) in hexadecimal.
  std::string id_hex;
  for (int i = 7; i >= 0; --i) id_hex += fmt::format("{:02X}", static_cast<unsigned char>((*record)[2 + i]));
  EXPECT_EQ(id_hex, key_id_hex);
  // The updater takes it as it stands.
  const auto parsed = updater::minisign::parse_public_key(pubkey);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key_id, record->substr(2, 8));
}

TEST(GeneratedContext, ShellConfigViewLeavesUnsetWindowSettingsOut) {
  const auto view = shell_config_json(built());
  const auto& window = view.at("windows").as_array().at(0).as_object();
  EXPECT_EQ(window.at("width").as_int64(), 1000);
  EXPECT_EQ(window.at("minHeight").as_int64(), 600);
  EXPECT_FALSE(window.at("visible").as_bool());
  EXPECT_TRUE(window.at("center").as_bool());
  EXPECT_EQ(window.if_contains("maxWidth"), nullptr);
  EXPECT_EQ(window.if_contains("theme"), nullptr);
  EXPECT_EQ(json_text::compact(view.at("package")),
            R"({"name":"Larkspan","version":"0.5.96","packageName":"lk-dev"})");
}

TEST(GeneratedContextDeathTest, ABadDevelopmentUrlEndsStartUpWithCode101) {
  embedded::Config broken = embedded::config();
  broken.dev_url = "not a url";
  ContextSource source;
  source.config = &broken;
  EXPECT_FALSE(generate_context(source));
  EXPECT_EXIT(app::build_context_on_start_thread(source), ::testing::ExitedWithCode(101),
              "generated application context failed during creation: invalid development URL");
}

TEST(GeneratedContext, BuiltOnTheStartThread) {
  const auto context = app::build_context_on_start_thread();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->config.identifier, "dev.larkspan.desktop");
  EXPECT_TRUE(context->authority);
}

}  // namespace
}  // namespace larkspan::context
