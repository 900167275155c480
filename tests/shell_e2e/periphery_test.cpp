// The shell periphery in the built binary: a deep link handed over by a second
// launch, the tray model read through the shell's stand-in command, command
// arguments read from standard input, and an interface recovery without a window.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "support/binary_child.hpp"
#include "support/temp_home.hpp"

namespace larkspan {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

testing::BinaryRun run(const std::filesystem::path& home, std::vector<std::string> args) {
  return testing::run_binary(LK_BINARY, home, std::move(args));
}

/// The proxy of the home listens on a port the system gives: a Larkspan of the machine may hold
/// the default one.
void use_ephemeral_proxy_port(const testing::TempHome& home) {
  std::filesystem::create_directories(home.data_dir());
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  ASSERT_TRUE(db) << db.error().display();
  auto global = database::dao::proxy::get_global_proxy_config(**db);
  ASSERT_TRUE(global) << global.error().display();
  global->listen_port = 0;
  ASSERT_TRUE(database::dao::proxy::update_global_proxy_config(**db, *global));
}

/// The whole label of the tray's connection line in the menu the shell shows.
std::string status_label(const std::filesystem::path& home) {
  const auto menu = run(home, {"invoke", "shell_tray_menu"}).out;
  constexpr std::string_view kAt = R"("id":"connection_status","label":")";
  const auto at = menu.find(kAt);
  if (at == std::string::npos) return "(no connection line in " + menu + ")";
  const auto begin = at + kAt.size();
  return menu.substr(begin, menu.find('"', begin) - begin);
}

/// Saves the custom connection "Relay" through the running program.
void save_relay_connection(const std::filesystem::path& home) {
  const auto saved =
      run(home, {"invoke", "save_custom_codex_connection",
                 R"({"name":"Relay","baseUrl":"https://relay.example.com/v1","apiKey":"sk-one",)"
                 R"("model":"gpt-test","apiFormat":"openai_responses","routingEnabled":true})"});
  ASSERT_EQ(saved.code, 0) << saved.err;
}

class Periphery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_ephemeral_proxy_port(home_));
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
  const auto label = [&] { return status_label(home_.path()); };
  // The first refresh has read the proxy state: Codex is not taken over, the connection is off.
  ASSERT_TRUE(wait_until([&] { return label() == "Local connection off"; })) << label();
  ASSERT_NO_FATAL_FAILURE(save_relay_connection(home_.path()));
  for (const bool enabled : {true, false}) {
    const auto switched = run(
        home_.path(), {"invoke", "set_proxy_takeover_for_app",
                       std::string(R"({"appType":"codex","enabled":)") + (enabled ? "true" : "false") + "}"});
    ASSERT_EQ(switched.code, 0) << switched.err << switched.out;
    const std::string wanted = enabled ? "Local connection ready · Relay" : "Local connection off · Relay";
    EXPECT_TRUE(wait_until([&] { return label() == wanted; }, 1500ms)) << enabled << ": " << label();
  }
}

// A start that takes Codex over again after a crash shows it in the tray at once, not at the
// refresh's next 5 s tick.
TEST(PeripheryRecovery, TrayShowsTheTakeoverRecoveredAtStartAtOnce) {
  testing::TempHome home;
  ASSERT_NO_FATAL_FAILURE(use_ephemeral_proxy_port(home));
  const auto log_path = home.data_dir() / "logs" / "lk-dev.log";
  {
    testing::BinaryChild first(LK_BINARY, home.path(), {"run"}, "first");
    ASSERT_TRUE(wait_until([&] {
      return run(home.path(), {"invoke", "log_config_get", "{}"}).code == 0;
    })) << first.err();
    ASSERT_NO_FATAL_FAILURE(save_relay_connection(home.path()));
    const auto on =
        run(home.path(), {"invoke", "set_proxy_takeover_for_app", R"({"appType":"codex","enabled":true})"});
    ASSERT_EQ(on.code, 0) << on.err;
    ASSERT_TRUE(wait_until([&] { return status_label(home.path()) == "Local connection ready · Relay"; }))
        << status_label(home.path());
    first.kill_hard();
  }
  testing::BinaryChild second(LK_BINARY, home.path(), {"run"}, "second");
  ASSERT_TRUE(wait_until([&] {
    return testing::read_file(log_path).find("已恢复 codex 的代理接管状态") != std::string::npos;
  })) << second.err();
  EXPECT_TRUE(
      wait_until([&] { return status_label(home.path()) == "Local connection ready · Relay"; }, 2500ms))
      << status_label(home.path());
  second.terminate();
  EXPECT_EQ(second.wait(), 0);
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
