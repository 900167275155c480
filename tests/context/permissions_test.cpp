// The command permissions of the main window and the manifests beside them:
// the 101 granted keys and how each invocation is tested, the manifests'
// counts, naming rule and order, and the app module's answers headless.
#include <gtest/gtest.h>

#include <numeric>

#include "app/context/context_commands.hpp"
#include "app/context/generated_context.hpp"
#include "built_context.hpp"

namespace larkspan::context {
namespace {

using testing::built;

const CommandAuthority& authority() { return *built().authority; }

std::string refusal(std::string_view name, const Caller& caller = {}) {
  auto tested = authority().test_invocation(name, caller);
  return tested ? std::string() : tested.error().display();
}

TEST(CommandPermissions, TheTableHoldsExactlyTheGrantedKeys) {
  const auto& allowed = authority().tables().allowed;
  EXPECT_EQ(allowed.size(), 101u);
  EXPECT_TRUE(authority().tables().denied.empty());
  EXPECT_TRUE(authority().tables().command_scopes.empty());
  EXPECT_TRUE(authority().tables().module_scopes.empty());
  EXPECT_FALSE(authority().tables().has_app_manifest);
  std::map<std::string, int> per_module;
  for (const auto& [key, grants] : allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    ++per_module[split_module_command(key)->module];
    for (const auto& grant : grants) {
      EXPECT_TRUE(grant.local);
      ASSERT_EQ(grant.windows.size(), 1u);
      EXPECT_EQ(grant.windows[0].text(), "main");
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope_key);
    }
    EXPECT_EQ(grants.size(), key == "plugin:window|is_maximized" ? 2u : 1u) << key;
  }
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 8},
                                                    {"dialog", 3},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"log", 1},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"process", 1},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 32}}));
  EXPECT_TRUE(allowed.contains("plugin:app|shell_version"));
}

TEST(CommandPermissions, InvocationTestFromTheMainWindow) {
  const std::string granted[] = {"plugin:window|close", "plugin:app|version",
                                 "plugin:process|exit", "plugin:window|is_maximized",
                                 "plugin:event|listen", "plugin:dialog|message"};
  for (const auto& name : granted) EXPECT_EQ(refusal(name), "") << name;
  const std::string refused[] = {"plugin:window|set_size",
                                 "plugin:process|restart",
                                 "plugin:opener|open_url",
                                 "plugin:updater|check",
                                 "plugin:app|app_hide",
                                 "plugin:Window|close",
                                 "plugin:window|Close",
                                 "plugin:",
                                 "plugin:store|get",
                                 "plugin:notification|notify",
                                 "plugin:deep-link|get_current",
                                 "plugin:window-state|filename",
                                 "plugin:window"};
  for (const auto& name : refused)
    EXPECT_EQ(refusal(name), "Command " + name + " not allowed by ACL") << name;
  // Application commands and the channel fetch are never tested from a local page.
  EXPECT_EQ(refusal("log_config_get"), "");
  EXPECT_EQ(refusal("no_such_command"), "");
  EXPECT_EQ(refusal(kChannelFetchCommand), "");
}

TEST(CommandPermissions, OtherWindowsAndRemotePages) {
  const Caller other{"settings", "settings", {}};
  EXPECT_EQ(refusal("plugin:window|close", other), "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(refusal("plugin:window|close", Caller{"Main", "Main", {}}),
            "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(refusal("log_config_get", other), "");

  const Caller remote{"main", "main", {false, "https://example.invalid/"}};
  EXPECT_EQ(refusal("plugin:app|version", remote), "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(refusal("log_config_get", remote), "Command log_config_get not allowed by ACL");
  EXPECT_EQ(refusal(kChannelFetchCommand, remote), "");

  const auto twice = authority().resolve_access("plugin:window|is_maximized", {});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 2u);
  EXPECT_FALSE(authority().resolve_access("plugin:window|is_maximized", other));
}

TEST(CommandPermissions, LabelPatterns) {
  EXPECT_FALSE(LabelPattern::parse("main[").has_value());
  const auto glob = LabelPattern::parse("win-[0-9]*");
  ASSERT_TRUE(glob);
  EXPECT_TRUE(glob->matches("win-1"));
  EXPECT_TRUE(glob->matches("win-42x"));
  EXPECT_FALSE(glob->matches("win-x"));
  EXPECT_TRUE(LabelPattern::parse("m?in")->matches("main"));
  EXPECT_FALSE(LabelPattern::parse("main")->matches("mainly"));
}

TEST(PermissionManifests, CountsAndOrder) {
  const auto& manifests = authority().manifests();
  std::vector<std::string> keys;
  std::size_t permissions = 0, scopes = 0;
  std::set<std::string> commands;
  for (const auto& [key, manifest] : manifests) {
    keys.push_back(key);
    ASSERT_TRUE(manifest.default_set);
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_TRUE(manifest.permission_sets.empty());
    EXPECT_FALSE(manifest.global_scope_schema);
    permissions += manifest.permissions.size();
    for (const auto& [id, p] : manifest.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description);
      EXPECT_FALSE(p.platforms);
      scopes += p.allowed_scope.has_value() + p.denied_scope.has_value();
      for (const auto& c : p.allowed_commands) commands.insert(key + "|" + c);
      for (const auto& c : p.denied_commands) commands.insert(key + "|" + c);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview",
                                            "core:window", "deep-link", "dialog", "log", "notification",
                                            "opener", "process", "store", "updater", "window-state"}));
  EXPECT_EQ(permissions, 431u);
  EXPECT_EQ(commands.size(), 213u);
  EXPECT_EQ(scopes, 1u);

  const auto& core = manifests.at("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_EQ(core.default_set->members.front(), "core:path:default");
  EXPECT_EQ(manifests.at("core:window").default_set->members.size(), 28u);

  const auto& window = manifests.at("core:window").permissions;
  std::vector<std::string> ids;
  for (const auto& [id, p] : window) ids.push_back(id);
  const auto at = [&](std::string_view id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(at("allow-set-size"), at("allow-set-size-constraints"));
  EXPECT_LT(at("allow-set-size-constraints"), at("allow-set-skip-taskbar"));
  EXPECT_LT(at("allow-unminimize"), at("deny-activity-name"));
  const auto& menu = manifests.at("core:menu").permissions;
  EXPECT_LT(std::distance(menu.begin(), menu.find("allow-is-checked")),
            std::distance(menu.begin(), menu.find("allow-items")));

  const auto& dialog = manifests.at("dialog").permissions;
  EXPECT_EQ(dialog.size(), 10u);
  EXPECT_EQ(dialog.at("allow-ask").allowed_commands, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("allow-confirm").allowed_commands, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("deny-ask").denied_commands, std::vector<std::string>{"message"});

  const auto& opener = manifests.at("opener");
  EXPECT_EQ(opener.default_set->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  const auto& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  ASSERT_TRUE(urls.allowed_scope);
  ASSERT_EQ(urls.allowed_scope->size(), 4u);
  EXPECT_EQ(urls.allowed_scope->at(0).at("url").as_string(), "mailto:*");
  EXPECT_EQ(urls.allowed_scope->at(3).at("url").as_string(), "https://*");
  EXPECT_FALSE(urls.denied_scope);
}

TEST(HeadlessAppModule, AnswersNameVersionIdentifierAndShellVersion) {
  EXPECT_EQ(module_command_outcome(built(), "plugin:app|name").value, "Larkspan");
  EXPECT_EQ(module_command_outcome(built(), "plugin:app|version").value, "0.5.96");
  EXPECT_EQ(module_command_outcome(built(), "plugin:app|identifier").value, "dev.larkspan.desktop");
  EXPECT_EQ(module_command_outcome(built(), "plugin:app|shell_version").value,
            boost::json::value(kShellStandinVersion));
  const auto hidden = module_command_outcome(built(), "plugin:window|close");
  EXPECT_FALSE(hidden.ok);
  EXPECT_EQ(hidden.value,
            "Command plugin:window|close is not available on Linux: the program runs without a window");
}

}  // namespace
}  // namespace larkspan::context
