// Hook trust against a scripted app-server: the lines sent, the trust write of the
// untrusted entries, the counts, and every failure's report text.
#include "mission/trust.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "support/exit_once_written.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::mission::trust {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

struct TrustRun {
  testing::TempHome home;
  std::optional<testing::ScopedEnv> mode;
  testing::ScopedEnv log{"FAKE_TRUST_LOG", (home.path() / "lines.log").string()};
  TrustReport report;

  explicit TrustRun(std::string m, std::chrono::milliseconds limit = 5s) {
    mode.emplace("FAKE_TRUST_MODE", m);
    report = check_with(codex_cli::CodexCliLocation{LK_FAKE_APP_SERVER, "0.177.3"}, home.path() / ".codex",
                        home.path(), limit);
  }
  std::vector<json::value> lines() const {
    std::vector<json::value> out;
    std::string all = testing::read_file(home.path() / "lines.log");
    std::size_t at = 0;
    while (at < all.size()) {
      const auto nl = all.find('\n', at);
      out.push_back(json::parse(all.substr(at, nl - at)));
      at = nl + 1;
    }
    return out;
  }
};

const std::string kSuffix = std::string(" (") + LK_FAKE_APP_SERVER + ")";

TEST(MissionTrust, AllTrustedSendsThreeLines) {
  TrustRun run("all_trusted");
  EXPECT_EQ(run.report.hooks, 2u);
  EXPECT_EQ(run.report.trusted, 2u);
  EXPECT_EQ(run.report.codex_version, "0.177.3");
  EXPECT_FALSE(run.report.error);
  const auto lines = run.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].at("id").as_int64(), 1);
  EXPECT_EQ(lines[0].at("method").as_string(), "initialize");
  EXPECT_EQ(lines[0].at_pointer("/params/clientInfo/name").as_string(), "larkspan");
  EXPECT_TRUE(lines[0].at_pointer("/params/capabilities/experimentalApi").as_bool());
  EXPECT_FALSE(lines[0].as_object().contains("jsonrpc"));
  EXPECT_EQ(json::serialize(lines[1]), R"({"method":"initialized"})");
  EXPECT_EQ(lines[2].at("id").as_int64(), 2);
  EXPECT_EQ(lines[2].at_pointer("/params/cwds/0").as_string(), run.home.path().string());
}

TEST(MissionTrust, UntrustedEntriesAreMarkedTrusted) {
  TrustRun run("one_untrusted");
  EXPECT_EQ(run.report.hooks, 2u);
  EXPECT_EQ(run.report.trusted, 2u);
  EXPECT_FALSE(run.report.error);
  const auto lines = run.lines();
  // initialize, the refusal of Codex's own request, initialized, hooks/list, batchWrite, hooks/list.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(json::serialize(lines[1]),
            R"({"id":99,"error":{"code":-32601,"message":"not supported by this client"}})");
  EXPECT_EQ(lines[4].at("id").as_int64(), 3);
  EXPECT_EQ(lines[4].at("method").as_string(), "config/batchWrite");
  EXPECT_EQ(
      json::serialize(lines[4].at("params")),
      R"({"edits":[{"keyPath":"hooks.state","value":{"k":{"trusted_hash":"h"}},"mergeStrategy":"upsert"}],"reloadUserConfig":true})");
  EXPECT_EQ(lines[5].at("id").as_int64(), 4);
}

TEST(MissionTrust, Failures) {
  struct Case {
    std::string mode;
    std::string error;
  };
  const Case cases[] = {
      {"warnings", R"(w1; {"x":1})" + kSuffix},
      {"empty", "Codex does not list the Larkspan hooks; please update Codex" + kSuffix},
      {"exit", "app-server exited" + kSuffix},
      {"error_null", "initialize: request failed" + kSuffix},
      {"silent", "initialize: app-server did not answer" + kSuffix},
  };
  for (const auto& c : cases) {
    TrustRun run(c.mode, c.mode == "silent" ? 1s : 10s);
    EXPECT_EQ(run.report.error, c.error) << c.mode;
    EXPECT_EQ(run.report.hooks, 0u);
    EXPECT_EQ(run.report.trusted, 0u);
    EXPECT_EQ(run.report.codex_version, "0.177.3");
  }
  testing::TempHome home;
  const auto none = check_with(std::nullopt, home.path(), home.path());
  EXPECT_EQ(none.error, "Codex was not found on this computer");
  EXPECT_FALSE(none.codex_version);
}

TEST(MissionTrust, TheProgramsExitEndsACheckWaitingForCodex) {
  testing::TempHome home;
  const testing::ScopedEnv mode("FAKE_TRUST_MODE", "silent");
  const testing::ScopedEnv log("FAKE_TRUST_LOG", (home.path() / "lines.log").string());
  // The exit begins once the app-server has received its first line.
  testing::ExitOnceWritten exiting(home.path() / "lines.log");
  const auto started = std::chrono::steady_clock::now();
  const auto report = check_with(codex_cli::CodexCliLocation{LK_FAKE_APP_SERVER, "0.177.3"},
                                 home.path() / ".codex", home.path(), 90s);
  const auto took = std::chrono::steady_clock::now() - started;
  exiting.join();
  EXPECT_EQ(report.error, "app-server stopped: the program is exiting" + kSuffix);
  EXPECT_LT(took, 60s) << "well inside the request's own 90 s";
}

TEST(MissionTrust, EntryTests) {
  EXPECT_TRUE(is_mission_hook_entry(json::parse(R"({"handlerType":"mcpTool","server":"larkspan-mission"})")));
  EXPECT_FALSE(
      is_mission_hook_entry(json::parse(R"({"handlerType":"mcpTool","server":"Larkspan-mission"})")));
  EXPECT_FALSE(is_mission_hook_entry(json::parse(R"([1])")));
  const auto states = untrusted_hook_states(
      json::parse(
          R"([{"key":"a","currentHash":"1"},{"key":"b","trustStatus":"managed","currentHash":"2"},{"key":"c"},)"
          R"({"key":"a","currentHash":"3","trustStatus":"untrusted"}])")
          .as_array());
  EXPECT_EQ(json::serialize(states), R"({"a":{"trusted_hash":"3"}})");
}

}  // namespace
}  // namespace larkspan::mission::trust
