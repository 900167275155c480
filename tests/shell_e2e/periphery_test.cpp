// The shell periphery in the built binary: a deep link handed over by a second
// launch, the tray model read through the shell's stand-in command, command
// arguments read from standard input, and an interface recovery without a window.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/binary_child.hpp"
#include "support/temp_home.hpp"

namespace larkspan {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

testing::BinaryRun run(const std::filesystem::path& home, std::vector<std::string> args) {
  return testing::run_binary(LK_BINARY, home, std::move(args));
}

class Periphery : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(LK_BINARY, home_.path(), std::vector<std::string>{"run"}, "server");
    ASSERT_TRUE(wait_until([&] {
      return run(home_.path(), {"invoke", "log_config_get", "{}"}).code == 0;
    })) << server_->err();
  }
  void TearDown() override {
    server_->terminate();
    EXPECT_EQ(server_->wait(), 0);
  }
  testing::TempHome home_;
  std::optional<testing::BinaryChild> server_;
};

TEST_F(Periphery, DeepLinkFromASecondLaunchIsTakenOnce) {
  testing::BinaryChild events(LK_BINARY, home_.path(), {"events"}, "events");
  ASSERT_TRUE(wait_until([&] { return events.err().find("listening for events") != std::string::npos; }));
  const auto launch = run(home_.path(), {"larkspan://open?feature=sharing"});
  EXPECT_EQ(launch.code, 0) << launch.err;
  ASSERT_TRUE(wait_until([&] {
    return events.out().find(R"({"event":"deep-link","payload":null})") != std::string::npos;
  })) << events.out();
  EXPECT_EQ(run(home_.path(), {"invoke", "take_deep_link"}).out,
            "{\"action\":\"open\",\"feature\":\"sharing\"}\n");
  EXPECT_EQ(run(home_.path(), {"invoke", "take_deep_link"}).out, "null\n");
}

TEST_F(Periphery, TrayModelFollowsTheProxyState) {
  // The first refresh replaces "checking" with the state read from the proxy service.
  std::string menu;
  ASSERT_TRUE(wait_until([&] {
    menu = run(home_.path(), {"invoke", "shell_tray_menu"}).out;
    return menu.find("\"connection_status\",\"label\":\"Local connection") != std::string::npos &&
           menu.find("Checking local connection") == std::string::npos;
  })) << menu;
  EXPECT_NE(menu.find(R"("icon":{"id":"lk-dev","tooltip":"Larkspan","exists":true})"), std::string::npos)
      << menu;
  const auto at = [&](std::string_view id) {
    return menu.find(std::string("\"id\":\"") + std::string(id) + "\"");
  };
  EXPECT_LT(at("show_main"), at("connection_status"));
  EXPECT_LT(at("connection_status"), at("logs"));
  EXPECT_LT(at("logs"), at("usage"));
  EXPECT_LT(at("doctor"), at("settings"));
  EXPECT_LT(at("settings"), at("quit"));
  EXPECT_NE(at("quit"), std::string::npos);

  EXPECT_EQ(run(home_.path(), {"invoke", "shell_tray_click", R"({"id":"usage"})"}).code, 0);
  EXPECT_EQ(run(home_.path(), {"invoke", "take_tray_navigation"}).out, "{\"destination\":\"usage\"}\n");
  EXPECT_EQ(run(home_.path(), {"invoke", "take_tray_navigation"}).out, "null\n");
}

// Switching the takeover asks the tray for a refresh at once instead of at its next 5 s tick.
TEST_F(Periphery, TrayShowsTheTakeoverSwitchAtOnce) {
  const auto menu = [&] { return run(home_.path(), {"invoke", "shell_tray_menu"}).out; };
  const auto ready = [&] { return menu().find("Local connection ready") != std::string::npos; };
  // The first refresh has read the proxy state.
  ASSERT_TRUE(wait_until([&] {
    const auto shown = menu();
    return shown.find("Local connection") != std::string::npos &&
           shown.find("Checking local connection") == std::string::npos;
  })) << menu();
  ASSERT_FALSE(ready()) << menu();
  const auto saved =
      run(home_.path(), {"invoke", "save_custom_codex_connection",
                         R"({"name":"Relay","baseUrl":"https://relay.example.com/v1","apiKey":"sk-one",)"
                         R"("model":"gpt-test","apiFormat":"openai_responses","routingEnabled":true})"});
  ASSERT_EQ(saved.code, 0) << saved.err;
  for (const bool enabled : {true, false}) {
    const auto switched = run(
        home_.path(), {"invoke", "set_proxy_takeover_for_app",
                       std::string(R"({"appType":"codex","enabled":)") + (enabled ? "true" : "false") + "}"});
    ASSERT_EQ(switched.code, 0) << switched.err << switched.out;
    EXPECT_TRUE(wait_until([&] { return ready() == enabled; }, 1500ms)) << enabled << ": " << menu();
  }
}

TEST_F(Periphery, ArgumentsFromStandardInput) {
  const auto saved =
      testing::run_binary_with_input(LK_BINARY, home_.path(), {"invoke", "log_config_save", "-"},
                                     R"({"config":{"enabled":true,"level":"debug"}})");
  EXPECT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(saved.out, "{\"enabled\":true,\"level\":\"debug\"}\n");
}

// The headless program has no window to rebuild: an accepted interface recovery ends in the
// failure dialog with the reason in the log, and the program goes on serving.
TEST(PeripheryRecovery, AcceptedInterfaceRecoveryFailsForWantOfAWindow) {
  testing::TempHome home;
  testing::BinaryChild server(LK_BINARY, home.path(), {"run"}, "server",
                              {{"LARKSPAN_DIALOG_ANSWER", "primary"}});
  ASSERT_TRUE(wait_until([&] {
    return run(home.path(), {"invoke", "log_config_get", "{}"}).code == 0;
  })) << server.err();
  EXPECT_EQ(run(home.path(), {"invoke", "shell_tray_click", R"({"id":"recover_interface"})"}).code, 0);
  const auto log_path = home.data_dir() / "logs" / "lk-dev.log";
  ASSERT_TRUE(wait_until([&] {
    const auto log = testing::read_file(log_path);
    return log.find("[InterfaceRecovery] failed id=") != std::string::npos;
  })) << testing::read_file(log_path);
  const auto log = testing::read_file(log_path);
  EXPECT_NE(log.find("[InterfaceRecovery] requested id="), std::string::npos);
  EXPECT_NE(log.find("[InterfaceRecovery] rebuilding id="), std::string::npos);
  EXPECT_NE(log.find(": 主窗口设置未找到"), std::string::npos) << log;
  EXPECT_EQ(run(home.path(), {"invoke", "interface_recovery_ready", R"({"recoveryId":"x"})"}).out, "null\n");
  server.terminate();
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
}  // namespace larkspan
