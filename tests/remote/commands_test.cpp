#include "remote/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <thread>

#include "base/support/text.hpp"
#include "commands/command_table.hpp"
#include "fake_relay.hpp"
#include "remote/build_settings.hpp"
#include "remote/config.hpp"
#include "remote/feature.hpp"
#include "remote/host.hpp"
#include "support/log_capture.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::remote {
namespace {

using testing::FakeRelay;
using testing::RelayBehaviour;
using namespace std::chrono_literals;

class RemoteCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(LK_FAKE_CODEX_APP_SERVER, bin / "codex");
    std::filesystem::permissions(bin / "codex", std::filesystem::perms::owner_all);
    path.emplace("PATH", bin.string() + ":/usr/bin:/bin");
    ASSERT_TRUE(register_commands(table));
  }
  void TearDown() override { shutdown_host(); }

  boost::json::value call(std::string_view name, std::string_view payload = "{}", bool* ok = nullptr) {
    auto outcome = commands::invoke_and_wait(table, name, commands::Payload(boost::json::parse(payload)));
    if (ok)
      *ok = outcome.ok;
    else
      EXPECT_TRUE(outcome.ok) << name << ": " << outcome.error_text();
    return outcome.value;
  }
  std::string fails(std::string_view name, std::string_view payload = "{}") {
    bool ok = true;
    auto value = call(name, payload, &ok);
    EXPECT_FALSE(ok) << name;
    return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !done()) std::this_thread::sleep_for(10ms);
    return done();
  }
  void set_endpoint(const std::string& endpoint) {
    auto config = *config::load_remote_config();
    config.endpoint = endpoint;
    ASSERT_TRUE(config::save_remote_config(config));
  }

  larkspan::testing::TempHome home;
  larkspan::testing::ScopedEnv config_path{"LARKSPAN_REMOTE_CONFIG", std::nullopt};
  larkspan::testing::ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  std::optional<larkspan::testing::ScopedEnv> path;
  commands::CommandTable table;
};

TEST_F(RemoteCommandsTest, StatusWithNothingSetUp) {
  const auto status = call("remote_status");
  std::vector<std::string> keys;
  for (const auto& member : status.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "connected", "browsers", "clients", "lastError",
                                            "endpoint", "autoStart", "keyState", "roomId", "policyDenied"}));
  EXPECT_EQ(status.at("running"), false);
  EXPECT_EQ(status.at("connected"), false);
  EXPECT_EQ(status.at("browsers"), 0);
  EXPECT_TRUE(status.at("lastError").is_null());
  EXPECT_EQ(status.at("keyState"), "missing");
  EXPECT_TRUE(status.at("roomId").is_null());
  EXPECT_EQ(status.at("policyDenied").as_array().size(), 25u);
  EXPECT_EQ(status.at("policyDenied").as_array().front(), "account/");
  EXPECT_EQ(status.at("policyDenied").as_array().back(), "thread/shellCommand");
  EXPECT_EQ(fails("remote_key"), "还没有生成访问密钥。");
  EXPECT_EQ(fails("remote_start"), "还没有生成访问密钥。");
  EXPECT_EQ(call("remote_stop"), boost::json::parse(R"({"running":false})"));
  EXPECT_EQ(call("remote_auto_start_set", R"({"enabled":true})"), true);
  EXPECT_EQ(call("remote_status").at("autoStart"), true);
  EXPECT_EQ(call("remote_status").at("running"), false);
}

TEST_F(RemoteCommandsTest, EndpointSetChecksSchemeAndHost) {
  struct Case {
    std::string endpoint;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"http://example.com", "http/ws 中继地址仅限本机或局域网调试，其他地址请使用 https/wss。"},
      {"ws://8.8.8.8:80", "http/ws 中继地址仅限本机或局域网调试，其他地址请使用 https/wss。"},
      {"ftp://127.0.0.1/", "转发地址须以 https/wss 开头。\n本机调试可用 http/ws。"},
      {"relay", "转发服务地址不是合法 URL。"},
      // Ports past 65535, which Boost.URL alone reads modulo 65536 (83540 as 18004).
      {"wss://relay.example:65536", "转发服务地址不是合法 URL。"},
      {"wss://relay.example:83540", "转发服务地址不是合法 URL。"},
      {"http://127.0.0.1:149076", "转发服务地址不是合法 URL。"},
      {"wss://relay.example:0", ""},
      {"wss://relay.example:65535", ""},
      {"wss://relay.example:", ""},
      {"http://192.168.1.20:8080", ""},
      {"ws://box.lan", ""},
      {"  wss://relay.example/  ", ""},
      // This machine written another way.
      {"http://[::ffff:127.0.0.1]:4567", ""},
      {"ws://[::]:4567", ""},
      {"  http://127.0.0.1:4567/  ", ""},
  };
  for (const auto& c : cases) {
    const std::string payload = boost::json::serialize(boost::json::object{{"endpoint", c.endpoint}});
    if (!c.error.empty()) {
      EXPECT_EQ(fails("remote_endpoint_set", payload), c.error) << c.endpoint;
      continue;
    }
    const std::string trimmed(larkspan::text::trim(c.endpoint));
    EXPECT_EQ(call("remote_endpoint_set", payload),
              (boost::json::object{{"endpoint", trimmed}, {"running", false}}));
    EXPECT_EQ(config::load_remote_config()->endpoint, trimmed);
  }
  EXPECT_EQ(larkspan::testing::read_file(config::remote_config_path()),
            "{\n  \"endpoint\": \"http://127.0.0.1:4567/\",\n  \"key\": \"\",\n  \"autoStart\": false\n}");
}

TEST_F(RemoteCommandsTest, RotateWithoutAKeyMakesOneAndTheKeyCommandShowsIt) {
  FakeRelay relay;
  set_endpoint(relay.endpoint());
  const auto rotated = call("remote_rotate_key");
  const std::string key(rotated.at("key").as_string());
  ASSERT_EQ(key.size(), 57u);
  EXPECT_TRUE(key.starts_with(kTokenPrefix));
  EXPECT_EQ(rotated.at("endpoint"), boost::json::value(relay.endpoint()));
  EXPECT_EQ(rotated.at("pairingUrl"), boost::json::value(relay.endpoint() + "/#" + key));
  const std::string svg(rotated.at("qrSvg").as_string());
  EXPECT_TRUE(svg.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )"))
      << svg.substr(0, 80);
  EXPECT_NE(svg.find(R"(shape-rendering="crispEdges")"), std::string::npos);
  EXPECT_EQ(rotated.at("running"), false);
  EXPECT_TRUE(relay.requests().empty());
  struct stat info {};
  ASSERT_EQ(::stat(config::remote_config_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto shown = call("remote_key");
  EXPECT_EQ(shown.at("key"), boost::json::value(key));
  EXPECT_EQ(shown.as_object().size(), 4u);

  // A stored key in lower case with spaces comes back canonical.
  auto config = *config::load_remote_config();
  std::string messy = key.substr(0, 20) + "  \n" + key.substr(20);
  for (char& c : messy) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  config.key = messy;
  ASSERT_TRUE(config::save_remote_config(config));
  EXPECT_EQ(call("remote_key").at("key"), boost::json::value(key));
  EXPECT_EQ(call("remote_status").at("keyState"), "ready");
}

TEST_F(RemoteCommandsTest, StartConnectsOnceAndRotationDeletesTheOldRoom) {
  RelayBehaviour behaviour;
  behaviour.delete_status = 500;
  FakeRelay relay(behaviour);
  set_endpoint(relay.endpoint());
  call("remote_rotate_key");
  const auto started = call("remote_start");
  EXPECT_EQ(started.at("running"), true);
  const std::string room(started.at("roomId").as_string());
  ASSERT_EQ(room.size(), 32u);
  EXPECT_TRUE(wait_for([&] { return call("remote_status").at("connected") == true; }));
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/remote/host?room=" + room);
  EXPECT_TRUE(requests[0].protocol.starts_with("lks1, auth."));
  const std::string authenticator = requests[0].protocol.substr(11);
  EXPECT_EQ(authenticator.size(), 43u);
  EXPECT_EQ(call("remote_start").at("roomId"),
            boost::json::value(room));  // unchanged configuration: the same host
  EXPECT_EQ(relay.upgrades(), 1);

  const std::string old_key(config::load_remote_config()->key);
  EXPECT_EQ(fails("remote_rotate_key"), "转发服务未能删除原房间。\n状态码：HTTP 500\n访问密钥尚未更换。");
  requests = relay.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].target, "/api/remote/room?room=" + room);
  EXPECT_EQ(requests[1].authorization, "Bearer " + authenticator);
  EXPECT_EQ(config::load_remote_config()->key, old_key);
  EXPECT_EQ(call("remote_status").at("running"), true);
  EXPECT_TRUE(wait_for([&] { return relay.upgrades() == 2; }));

  // The feature's exit step stops the host.
  commands::FeatureContext context;
  feature().exit(context);
  EXPECT_EQ(call("remote_status").at("running"), false);
}

TEST_F(RemoteCommandsTest, RotationGoesOnWhenTheOldRoomIsGone) {
  RelayBehaviour behaviour;
  behaviour.delete_status = 404;
  FakeRelay relay(behaviour);
  set_endpoint(relay.endpoint());
  const std::string first(call("remote_rotate_key").at("key").as_string());
  const std::string room(call("remote_start").at("roomId").as_string());
  const auto rotated = call("remote_rotate_key");
  EXPECT_NE(rotated.at("key"), boost::json::value(first));
  EXPECT_EQ(rotated.at("running"), true);
  const auto status = call("remote_status");
  EXPECT_EQ(status.at("running"), true);
  EXPECT_NE(status.at("roomId"), boost::json::value(room));
  EXPECT_EQ(config::load_remote_config()->key, rotated.at("key").as_string());
}

TEST_F(RemoteCommandsTest, RefusedRelaysShowTheirErrorsInTheStatus) {
  struct Case {
    RelayBehaviour behaviour;
    std::string error;
    bool retried;
  };
  const std::vector<Case> cases = {
      {{403, "forbidden"}, "无法连接中继：HTTP 403", true},
      {{401, "unauthorized"},
       "中继拒绝连接：中继不接受当前访问密钥。请在设置页重新生成密钥。\n本机已停止连接。处理后，请先关闭再打"
       "开「允许连接」。",
       false},
  };
  for (const auto& c : cases) {
    FakeRelay relay(c.behaviour);
    set_endpoint(relay.endpoint());
    if (config::load_remote_config()->key.empty()) call("remote_rotate_key");
    call("remote_start");
    EXPECT_TRUE(
        wait_for([&] { return call("remote_status").at("lastError") == boost::json::value(c.error); }));
    std::this_thread::sleep_for(1500ms);  // the first pause is one second
    const auto status = call("remote_status");
    EXPECT_EQ(status.at("running"), true);
    EXPECT_EQ(status.at("connected"), false);
    EXPECT_EQ(relay.requests().size() > 1, c.retried) << c.error;
    call("remote_stop");
  }
  // Close code 4002 stops the host for good.
  FakeRelay relay;
  set_endpoint(relay.endpoint());
  call("remote_start");
  ASSERT_TRUE(wait_for([&] { return relay.upgrades() == 1; }));
  relay.close(4002);
  EXPECT_TRUE(wait_for([&] { return !call("remote_status").at("lastError").is_null(); }));
  const auto status = call("remote_status");
  EXPECT_EQ(status.at("running"), true);
  EXPECT_EQ(status.at("connected"), false);
  EXPECT_EQ(status.at("lastError"),
            "这把访问密钥已被另一台电脑使用，本机已停止连接。\n请只在一台电脑上使用同一把密钥。\n"
            "要在本机重新连接，请先关闭再打开「允许连接」。");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(relay.upgrades(), 1);
}

TEST_F(RemoteCommandsTest, AutoStartAtLaunchFollowsTheStoredFlagAndKey) {
  FakeRelay relay;
  set_endpoint(relay.endpoint());
  auto config = *config::load_remote_config();
  config.autoStart = true;
  struct Case {
    std::string key;
    std::string log;  // empty: nothing logged
    bool running;
  };
  const std::vector<Case> cases = {
      {"", "", false},
      {std::string(kTokenPrefix) + "AAAA",
       "[remote] auto-start at launch failed: 访问密钥不可用。\n密钥格式不正确：长度不正确。", false},
      {"good", "[remote] auto-started at launch, room ", true},
  };
  for (const auto& c : cases) {
    config.key = c.key == "good" ? crypto::format_pairing_token(*crypto::new_pairing_secret()) : c.key;
    ASSERT_TRUE(config::save_remote_config(config));
    larkspan::testing::LogCapture log;
    larkspan::testing::run_on_runtime(auto_start_task());
    if (c.log.empty()) {
      EXPECT_FALSE(log.contains("[remote]")) << log.text();
    } else {
      EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
    EXPECT_EQ(call("remote_status").at("running"), c.running);
  }
  config.autoStart = false;
  ASSERT_TRUE(config::save_remote_config(config));
  shutdown_host();
  larkspan::testing::LogCapture log;
  larkspan::testing::run_on_runtime(auto_start_task());
  EXPECT_FALSE(log.contains("[remote]"));
  EXPECT_EQ(call("remote_status").at("running"), false);
}

TEST(RemoteOpenWeb, ErrorTextNeverCarriesTheToken) {
  EXPECT_EQ(open_web_error_text("https://relay.example:8443/x",
                                "cannot open https://relay.example:8443/#TOKEN (TOKEN)", "TOKEN"),
            "打开 https://relay.example:8443 失败。\ncannot open https://relay.example:8443/ (…)");
  EXPECT_EQ(open_web_error_text("not a url", "boom", ""), "打开 中继网页 失败。\nboom");
  EXPECT_EQ(open_web_error_text("wss://relay.example:443", "e", "t"), "打开 wss://relay.example 失败。\ne");
}

}  // namespace
}  // namespace larkspan::remote
