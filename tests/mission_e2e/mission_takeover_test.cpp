// Mission control under a real takeover: switching it on writes the server entry and the
// hook group into Codex's live config.toml after the user's own, the takeover keeps them
// while on, the restore and the switch-off take them away; and the pinned Codex CLI
// lists the written hook, which the trust check then marks trusted.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "codex/config/mission_hooks.hpp"
#include "mission/commands.hpp"
#include "mission/mission_mcp.hpp"
#include "mission/state.hpp"
#include "mission/trust.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "support/codex_cli.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"
#include "support/takeover/takeover_fixture.hpp"
#include "support/takeover/user_mcp_files.hpp"

namespace larkspan::mission {
namespace {

namespace json = boost::json;
namespace svc = providers::takeover;

constexpr std::string_view kUserConfig =
    "# my own settings\nmodel = \"o3\"\n\n[[hooks.PreToolUse]]\nmatcher = \"shell\"\n\n"
    "[[hooks.PreToolUse.hooks]]\ntype = \"command\"\ncommand = \"lint\"\n";

struct MissionTakeover : ::testing::Test {
  testing::TakeoverFixture f;
  MissionState state{f.codex_home().parent_path() / ".lk-dev" / "mission-checks.json", Store{}};

  MissionTakeover() {
    CommandServices services;
    services.state = [this]() -> MissionState& { return state; };
    services.proxy_service = [this] { return f.service_ptr(); };
    EXPECT_TRUE(register_commands(f.table(), services));
    f.service().set_mission_switch([this] { return state.enabled_in_settings(); });
    f.write_config(kUserConfig);
    f.save_connection("My relay", "https://relay.example.com/v1", "sk-relay-secret");
  }
  void takeover(bool on) {
    auto out = f.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", on}});
    ASSERT_TRUE(out.ok) << out.error_text();
  }
  std::string mission_url() {
    const auto credential = svc::get_route_credential(f.service());
    return "http://127.0.0.1:" + std::to_string(svc::get_server_status(f.service()).port) + "/u/" +
           *credential + "/mission/mcp";
  }
};

TEST_F(MissionTakeover, SwitchingOnWritesTheEntriesAndTheRestoreRemovesThem) {
  // Switched on while Codex is not taken over: nothing is written.
  const auto before = f.config();
  auto early = f.invoke("mission_set_enabled", json::object{{"enabled", true}});
  ASSERT_TRUE(early.ok) << early.error_text();
  EXPECT_FALSE(early.value.at_pointer("/hooks/installed").as_bool());
  EXPECT_TRUE(early.value.at_pointer("/hooks/trust").is_null());
  EXPECT_EQ(f.config(), before);
  ASSERT_TRUE(f.invoke("mission_set_enabled", json::object{{"enabled", false}}).ok);

  takeover(true);
  ASSERT_FALSE(codex_config::mission_hooks::is_installed(f.config()));
  auto on = f.invoke("mission_set_enabled", json::object{{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.error_text();
  EXPECT_TRUE(on.value.at_pointer("/settings/enabled").as_bool());
  EXPECT_TRUE(on.value.at_pointer("/hooks/available").as_bool());
  EXPECT_TRUE(on.value.at_pointer("/hooks/installed").as_bool());
  EXPECT_TRUE(on.value.at_pointer("/hooks/trust").is_object());  // a check ran (whatever Codex is found)

  const auto config = f.config();
  EXPECT_TRUE(config.starts_with("# my own settings\n"));
  const auto server = config.find("[mcp_servers.larkspan-mission]\nurl = \"" + mission_url() +
                                  "\"\nstartup_timeout_sec = 20\ntool_timeout_sec = 900\n");
  EXPECT_NE(server, std::string::npos) << config;
  const auto user_group = config.find("matcher = \"shell\"");
  const auto own_group = config.find(
      "matcher = \"*\"\n\n[[hooks.PreToolUse.hooks]]\ntype = \"mcp_tool\"\nserver = \"larkspan-mission\"\n"
      "tool = \"mission_pre_tool\"\ntimeout = 900\nstatusMessage = \"Larkspan: goal guard\"\n"
      "input = { session_id = \"${session_id}\", turn_id = \"${turn_id}\", cwd = \"${cwd}\", "
      "tool_name = \"${tool_name}\", tool_input = \"${tool_input}\" }\n");
  ASSERT_NE(own_group, std::string::npos) << config;
  EXPECT_LT(user_group, own_group);

  auto live = f.invoke("mission_live");
  ASSERT_TRUE(live.ok);
  EXPECT_TRUE(live.value.at_pointer("/hooks/installed").as_bool());

  // Off with the takeover: the restored config carries none of the program's entries.
  takeover(false);
  EXPECT_EQ(f.config().find("larkspan-mission"), std::string::npos) << f.config();
  EXPECT_NE(f.config().find("command = \"lint\""), std::string::npos);

  // On again: the takeover writes them itself while mission control is on; switching off removes them.
  takeover(true);
  EXPECT_TRUE(codex_config::mission_hooks::is_installed(f.config())) << f.config();
  auto off = f.invoke("mission_set_enabled", json::object{{"enabled", false}});
  ASSERT_TRUE(off.ok) << off.error_text();
  EXPECT_FALSE(off.value.at_pointer("/hooks/installed").as_bool());
  EXPECT_TRUE(off.value.at_pointer("/hooks/trust").is_null());
  EXPECT_EQ(f.config().find("larkspan-mission"), std::string::npos);
  takeover(false);
}

// Mission control's entries come and go beside the user's own MCP servers, whatever form the
// user wrote them in, and the end of the takeover gives the user's file back byte for byte.
TEST_F(MissionTakeover, SwitchingLeavesTheUsersServersAsWrittenAndTheRestoreGivesTheFileBack) {
  struct Switching {
    std::string_view label;
    std::vector<bool> steps;  // mission control, in order, while taken over
  };
  const Switching switchings[] = {{"on and off", {true, false}}, {"on until the takeover ends", {true}}};
  for (const auto& file : testing::user_mcp_files()) {
    for (const auto& switching : switchings) {
      SCOPED_TRACE(std::string(file.label) + ", " + std::string(switching.label));
      f.write_config(file.text);
      testing::LogCapture log;
      takeover(true);
      for (bool enabled : switching.steps) {
        auto out = f.invoke("mission_set_enabled", json::object{{"enabled", enabled}});
        ASSERT_TRUE(out.ok) << out.error_text();
        const auto live = f.config();
        EXPECT_EQ(live.find("larkspan-mission") != std::string::npos, enabled) << live;
        for (auto piece : file.kept) EXPECT_NE(live.find(piece), std::string::npos) << piece << "\n" << live;
      }
      takeover(false);
      EXPECT_EQ(f.config(), file.text);
      EXPECT_FALSE(log.contains("恢复 Codex 配置时带回了")) << log.text();
      ASSERT_TRUE(f.invoke("mission_set_enabled", json::object{{"enabled", false}}).ok);
    }
  }
}

// A live file that cannot be read fails the switch with the reader's error, and the setting
// stays as it was.
TEST_F(MissionTakeover, AnUnreadableLiveFileFailsTheSwitchWithTheReadersError) {
  takeover(true);
  const auto taken = f.config();
  std::filesystem::remove(f.config_path());
  std::filesystem::create_directory(f.config_path());
  auto on = f.invoke("mission_set_enabled", json::object{{"enabled", true}});
  EXPECT_FALSE(on.ok);
  EXPECT_TRUE(on.error_text().starts_with("读取 Codex config.toml 失败: ")) << on.error_text();
  EXPECT_FALSE(state.enabled_in_settings());
  std::filesystem::remove(f.config_path());
  testing::write_file(f.config_path(), taken);
  takeover(false);
}

TEST_F(MissionTakeover, ThePinnedCodexListsAndTrustsTheHook) {
  const auto codex = testing::codex_cli_path();
  if (!codex) GTEST_SKIP() << "the pinned Codex CLI is not installed (scripts/install-codex-cli.sh)";
  takeover(true);
  ASSERT_TRUE(f.invoke("mission_set_enabled", json::object{{"enabled", true}}).ok);
  ASSERT_TRUE(codex_config::mission_hooks::is_installed(f.config()));
  const auto report = trust::check_with(codex_cli::CodexCliLocation{*codex, "0.177.3"}, f.codex_home(),
                                        f.codex_home().parent_path());
  EXPECT_FALSE(report.error) << *report.error;
  EXPECT_EQ(report.hooks, 1u);
  EXPECT_EQ(report.trusted, 1u);
  // The trust went into Codex's own configuration, beside the program's entries.
  EXPECT_NE(f.config().find("trusted_hash"), std::string::npos) << f.config();
  EXPECT_TRUE(codex_config::mission_hooks::is_installed(f.config()));
  takeover(false);
}

TEST_F(MissionTakeover, TheProxyServesTheMissionEndpoint) {
  f.service().add_route_registration(mission_mcp::routes());
  ASSERT_TRUE(svc::ensure_server_started(f.service()));
  auto url = mission_url();
  const auto answer = testing::raw_post(
      url, R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  EXPECT_NE(answer.head.find(" 200 "), std::string::npos) << answer.head;
  EXPECT_NE(answer.tail.find(R"("protocolVersion":"2024-11-05")"), std::string::npos) << answer.tail;
  EXPECT_NE(answer.tail.find(R"("capabilities":{"tools":{}})"), std::string::npos);
  // The /v1 alias, and a body over the limit.
  url.replace(url.find("/mission/mcp"), 12, "/v1/mission/mcp");
  const auto notification =
      testing::raw_post(url, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_NE(notification.head.find(" 202 "), std::string::npos) << notification.head;
  std::string large = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  large.resize(mission_mcp::kMaxRequestBytes + 1, ' ');
  const auto refused = testing::raw_post(url, large);
  EXPECT_NE(refused.head.find(" 400 "), std::string::npos) << refused.head;
  EXPECT_NE(refused.tail.find("Mission MCP request is too large"), std::string::npos) << refused.tail;
}

// A body over the endpoint's own limit is refused as soon as that is known: a declared length
// over it before any body byte is read, a chunked body once its chunks pass it.
TEST_F(MissionTakeover, ABodyOverTheLimitIsRefusedWhileItArrives) {
  f.service().add_route_registration(mission_mcp::routes());
  ASSERT_TRUE(svc::ensure_server_started(f.service()));
  const auto port = svc::get_server_status(f.service()).port;
  const auto credential = svc::get_route_credential(f.service());
  const std::string head = "POST /u/" + *credential +
                           "/mission/mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\n";
  const struct {
    const char* label;
    std::string request;
  } cases[] = {
      {"declared length, no body sent", head + "Content-Length: 104857600\r\n\r\n"},
      {"chunked, never ended", head + "Transfer-Encoding: chunked\r\n\r\n" +
                                   fmt::format("{:x}\r\n", 600 * 1024) + std::string(600 * 1024, ' ')},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto reply = testing::raw_exchange(port, c.request);
    EXPECT_EQ(reply.status, 400) << c.label;
    EXPECT_NE(reply.body.find("Mission MCP request is too large"), std::string::npos)
        << c.label << reply.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.label;
  }
}

}  // namespace
}  // namespace larkspan::mission
