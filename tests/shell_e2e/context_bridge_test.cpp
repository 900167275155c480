// The generated context through the running program's bridge: the configuration,
// the embedded front end served by path, and the permission test of "plugin:"
// names, with application commands still reaching the dispatcher.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/context/embedded.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "support/binary_child.hpp"
#include "support/temp_home.hpp"

namespace larkspan {
namespace {

using testing::wait_until;

// One program instance serves the whole suite, while every command comes from a short-lived second
// process started by `invoke`. The tests share that instance and its home, so a test that ended
// the program would fail those after it.
class ContextBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempHome();
    server_ = new testing::BinaryChild(LK_BINARY, home_->path(), {"run"}, "server");
    // The new process cannot answer at once, so a harmless command is repeated until it exits with
    // 0; the tests can then send commands without waiting themselves.
    ASSERT_TRUE(wait_until([] { return invoke("log_config_get").code == 0; })) << server_->err();
  }
  static void TearDownTestSuite() {
    // Termination only asks for the end; `wait` collects it and checks that the exit code is 0.
    // The home goes last, because the program uses it until then.
    server_->terminate();
    EXPECT_EQ(server_->wait(), 0);
    delete server_;
    delete home_;
  }
  // Returns the exit code and both outputs unjudged, so a test can also examine a refusal.
  static testing::BinaryRun invoke(const std::string& name, const std::string& payload = "{}") {
    return testing::run_binary(LK_BINARY, home_->path(), {"invoke", name, payload});
  }
  // For commands that must succeed. A failed expectation does not stop here: parsing still runs,
  // and throws if the output is not JSON.
  static boost::json::value invoke_json(const std::string& name, const std::string& payload = "{}") {
    const auto run = invoke(name, payload);
    EXPECT_EQ(run.code, 0) << name << ": " << run.err;
    return boost::json::parse(run.out);
  }
  // Static because the suite's set-up runs before any fixture object exists.
  static testing::TempHome* home_;
  static testing::BinaryChild* server_;
};
testing::TempHome* ContextBridge::home_ = nullptr;
testing::BinaryChild* ContextBridge::server_ = nullptr;

TEST_F(ContextBridge, ConfigurationOfTheShell) {
  const auto config = invoke_json("shell_config_get");
  EXPECT_EQ(config.at("productName"), "Larkspan");
  EXPECT_EQ(config.at("version"), "0.5.96");
  EXPECT_EQ(config.at("identifier"), "dev.larkspan.desktop");
  const auto& windows = config.at("windows").as_array();
  ASSERT_EQ(windows.size(), 1u);
  const auto& main = windows[0].as_object();
  EXPECT_EQ(main.at("label"), "main");
  EXPECT_EQ(main.at("width"), 1000);
  EXPECT_EQ(main.at("height"), 650);
  EXPECT_EQ(main.at("minWidth"), 640);
  EXPECT_EQ(main.at("minHeight"), 600);
  // A null pointer means the key is absent; a key present with a JSON null would give a non-null
  // pointer.
  EXPECT_EQ(main.if_contains("maxWidth"), nullptr);
  EXPECT_EQ(main.at("center"), true);
  EXPECT_EQ(main.at("visible"), false);
  const std::string csp(config.at("csp").as_string());
  EXPECT_EQ(csp.size(), 199u);
  // The development policy is the normal one plus a 20-character suffix, so 199 characters become
  // 219.
  EXPECT_EQ(config.at("devCsp").as_string(), csp + " ws://localhost:3000");
  EXPECT_EQ(config.at("devUrl"), "http://localhost:3000/");
  EXPECT_EQ(config.at("frontendDist"), "../dist");
  EXPECT_EQ(config.at("icons").as_array().size(), 5u);
  EXPECT_EQ(boost::json::serialize(config.at("plugins").at("deep-link")),
            R"({"desktop":{"schemes":["larkspan"]}})");
  const auto& updater = config.at("plugins").at("updater").as_object();
  std::vector<std::string> keys;
  for (const auto& m : updater) keys.emplace_back(m.key());
  // Vector equality pins the order as well, so an added, missing or moved key fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_EQ(updater.at("pubkey").as_string().size(), 152u);
  EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
  EXPECT_EQ(config.at("package").at("packageName"), "lk-dev");
}

TEST_F(ContextBridge, AssetsByPath) {
  // No file extension here, yet the answer is the HTML page with the root element and status 200,
  // not an error.
  const auto index = invoke_json("shell_asset_get", R"({"path":"/settings/general"})");
  EXPECT_EQ(index.at("status"), 200);
  EXPECT_EQ(index.at("contentType"), "text/html");
  const auto body = base64::decode(index.at("bodyBase64").as_string());
  // Must stop the test on a failed decode, since the next line dereferences the result.
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("id=\"root\""), std::string::npos);
  EXPECT_NE(index.at("csp").as_string().find("script-src 'self' 'sha256-"), std::string::npos);

  const auto runner = invoke_json("shell_asset_get", R"({"path":"egg/gateway-runner.js"})");
  EXPECT_EQ(runner.at("contentType"), "text/javascript");
  // The script comes with a null policy, unlike the HTML pages in this test.
  EXPECT_TRUE(runner.at("csp").is_null());
  const auto licences = invoke_json("shell_asset_get", R"({"path":"third-party-licenses.json"})");
  EXPECT_EQ(licences.at("contentType"), "application/json");
  // The query string does not keep the page from being found.
  const auto arcade = invoke_json("shell_asset_get", R"({"path":"egg/index.html?embed=1"})");
  EXPECT_NE(arcade.at("csp").as_string().find("'nonce-"), std::string::npos);
}

TEST_F(ContextBridge, PluginNamesAreTestedAgainstTheTable) {
  // `plugin:Window|close` is refused here while `plugin:window|close` gets past the permission
  // test below, so case matters.
  for (const std::string name :
       {"plugin:window|set_size", "plugin:process|restart", "plugin:opener|open_url", "plugin:updater|check",
        "plugin:app|app_hide", "plugin:Window|close", "plugin:"}) {
    const auto run = invoke(name);
    EXPECT_EQ(run.code, 1) << name;
    EXPECT_EQ(run.err, "Command " + name + " not allowed by ACL\n") << name;
  }
  EXPECT_EQ(invoke("plugin:app|name").out, "\"Larkspan\"\n");
  EXPECT_EQ(invoke("plugin:app|version").out, "\"0.5.96\"\n");
  EXPECT_EQ(invoke("plugin:app|identifier").out, "\"dev.larkspan.desktop\"\n");
  EXPECT_EQ(invoke("plugin:app|shell_version").code, 0);
  // A permitted name can still fail: the different message shows that the permission test was
  // passed first.
  const auto close = invoke("plugin:window|close");
  EXPECT_EQ(close.code, 1);
  EXPECT_EQ(close.err,
            "Command plugin:window|close is not available on Linux: the program runs without a window\n");
  EXPECT_EQ(invoke("log_config_get").code, 0);
  EXPECT_EQ(invoke("no_such_command").err, "Command no_such_command not found\n");
  // None of the granted keys is refused.
  std::size_t granted = 0;
  // Commands run with an empty object and may fail for other reasons, such as missing arguments;
  // only the refusal wording counts.
  for (const auto& access : context::embedded::allowed()) {
    const auto run = invoke(std::string(access.key));
    EXPECT_EQ(run.err.find("not allowed by ACL"), std::string::npos) << access.key << ": " << run.err;
    ++granted;
  }
  // Without this count, an empty table would let the loop pass without testing anything.
  EXPECT_EQ(granted, 101u);
  // The refused restart left the program running.
  EXPECT_EQ(invoke("plugin:app|version").code, 0);
}

}  // namespace
}  // namespace larkspan
