// The user's own MCP servers under a takeover, in every form a config.toml may write them:
// the search switch adds and removes the program's entry around them, turning the takeover off
// gives the user's file back byte for byte, and the restore says it carried something back only
// when Codex wrote something meanwhile.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/takeover/takeover_fixture.hpp"
#include "support/takeover/user_mcp_files.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;

constexpr std::string_view kCarriedBack =
    "恢复 Codex 配置时带回了接管期间 Codex 写入的项目信任 / MCP 服务 / 提示状态";

struct UserMcpEntries : ::testing::Test {
  TakeoverFixture f;

  UserMcpEntries() { f.save_connection("Relay", "https://relay.example.com/v1", "sk-one"); }

  void takeover(bool on) {
    auto out = f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", on}});
    ASSERT_TRUE(out.ok) << out.error_text();
  }
  void search(bool enabled) {
    auto out =
        f.invoke("search_mcp_save_settings", json::object{{"settings", json::object{{"enabled", enabled}}}});
    ASSERT_TRUE(out.ok) << out.error_text();
  }
  /// The user's pieces that the live file no longer holds as written.
  std::vector<std::string_view> lost(const UserMcpFile& file) const {
    const std::string live = f.config();
    std::vector<std::string_view> out;
    for (auto piece : file.kept)
      if (live.find(piece) == std::string::npos) out.push_back(piece);
    return out;
  }
};

TEST_F(UserMcpEntries, TheSearchSwitchLeavesTheUsersServersAsWrittenAndTheRestoreGivesTheFileBack) {
  struct Switching {
    std::string_view label;
    std::vector<bool> steps;  // the search switch, in order, while taken over
  };
  const Switching switchings[] = {
      {"no switch", {}}, {"search off", {false}}, {"search off and on", {false, true}}};
  for (const auto& file : user_mcp_files()) {
    for (const auto& switching : switchings) {
      SCOPED_TRACE(std::string(file.label) + ", " + std::string(switching.label));
      search(true);
      f.write_config(file.text);
      LogCapture log;
      takeover(true);
      ASSERT_NE(f.config().find("larkspan-search"), std::string::npos) << f.config();
      EXPECT_TRUE(lost(file).empty()) << f.config();
      for (bool enabled : switching.steps) {
        search(enabled);
        EXPECT_EQ(f.config().find("larkspan-search") != std::string::npos, enabled) << f.config();
        EXPECT_TRUE(lost(file).empty()) << f.config();
      }
      takeover(false);
      EXPECT_EQ(f.config(), file.text);
      EXPECT_FALSE(log.contains(kCarriedBack)) << log.text();
    }
  }
}

// What Codex wrote while taken over comes back with the user's file, and the restore says so.
TEST_F(UserMcpEntries, WhatCodexWroteMeanwhileIsCarriedBackAndLogged) {
  const auto& file = user_mcp_files().front();
  f.write_config(file.text);
  LogCapture log;
  takeover(true);
  f.write_config(f.config() + "\n[projects.\"/work/b\"]\ntrust_level = \"trusted\"\n");
  takeover(false);
  EXPECT_NE(f.config().find("[projects.\"/work/b\"]\ntrust_level = \"trusted\"\n"), std::string::npos)
      << f.config();
  EXPECT_TRUE(lost(file).empty()) << f.config();
  EXPECT_TRUE(log.contains(kCarriedBack)) << log.text();
}

// A `mcp_servers` that is no table is the user's: the takeover keeps it, adds no search entry
// and its log says exactly that.
TEST_F(UserMcpEntries, AServersValueThatIsNoTableIsKeptWithoutTheSearchEntry) {
  const std::string text = "model = \"m\"\nmcp_servers = [\"x\"]  # mine\n";
  f.write_config(text);
  LogCapture log;
  takeover(true);
  EXPECT_NE(f.config().find("mcp_servers = [\"x\"]  # mine\n"), std::string::npos) << f.config();
  EXPECT_EQ(f.config().find("larkspan-search"), std::string::npos) << f.config();
  EXPECT_TRUE(log.contains("config.toml 的 mcp_servers 不是表，保留用户的值，不注册内置搜索")) << log.text();
  EXPECT_FALSE(log.contains("已重置为空表")) << log.text();
  search(false);
  search(true);
  EXPECT_EQ(f.config().find("larkspan-search"), std::string::npos) << f.config();
  takeover(false);
  EXPECT_EQ(f.config(), text);
}

}  // namespace
}  // namespace larkspan::testing
