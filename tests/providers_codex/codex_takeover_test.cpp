// The real Codex CLI run against the config.toml the takeover wrote reaches the local
// proxy on its route (path with the route credential, the placeholder credential).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <mutex>

#include "codex/cli/codex_cli.hpp"
#include "codex/live/live_provider.hpp"
#include "database/dao/proxy.hpp"
#include "providers/catalog/provider_service.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/server/route_table.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/codex_cli.hpp"
#include "support/codex_run.hpp"
#include "support/takeover/takeover_fixture.hpp"
#include "support/temp_home.hpp"

namespace larkspan {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
namespace core = proxy::core;

// Used on both sides: put into the stream as the message text and then searched for in what Codex
// prints.
constexpr std::string_view kAnswer = "Proxy says hello";

// Builds the smallest turn as server-sent events: created, one finished message item, completed.
// Each frame repeats its event name as `type` in the data, and the blank line at its end closes
// the event. The ids of the first and last frame must agree ("resp_1"), and the usage adds up: 3
// input + 1 output = 4 total.
std::string responses_stream() {
  json::object item{{"type", "message"},
                    {"role", "assistant"},
                    {"id", "msg_1"},
                    {"content", json::array{json::object{{"type", "output_text"}, {"text", kAnswer}}}}};
  auto frame = [](std::string_view event, const json::value& data) {
    return fmt::format("event: {}\ndata: {}\n\n", event, json::serialize(data));
  };
  return frame("response.created",
               json::object{{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}) +
         frame("response.output_item.done",
               json::object{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}) +
         frame("response.completed",
               json::object{{"type", "response.completed"},
                            {"response",
                             {{"id", "resp_1"},
                              {"usage", {{"input_tokens", 3}, {"output_tokens", 1}, {"total_tokens", 4}}}}}});
}

// Shared by the proxy's handler, which appends, and the test body, which reads; both take `mutex`
// first.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> authorizations;
};

/// A temporary home with Codex's folder, a database whose proxy takes a port the system gives,
/// the proxy service whose Responses route answers from `responses_stream` and records what
/// it saw, and the provider "relay" added (so current).
class CodexTakeover : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the CLI the skip returns from here, and googletest still calls `TearDown`, so that
    // must cope with an empty `service_`.
    codex_ = testing::codex_cli_path();
    if (!codex_)
      GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
    std::filesystem::create_directories(codex_home());
    ::setenv("CODEX_HOME", codex_home().c_str(), 1);
    settings::testing::reset_settings_store();
    // Keeps the built-in search server out of this test's setup, so the takeover is tried with the
    // search switch off.
    ASSERT_TRUE(settings::set_search_mcp({false}));
    database::Collaborators collaborators;
    // Adapts the owned optional string to the optional view that the sanitizer takes. The view
    // points into `c`, so it holds only for the length of this call.
    collaborators.sanitize_codex_settings = [](const json::value& s, const std::optional<std::string>& c) {
      return codex_live::sanitize_provider_settings(s,
                                                    c ? std::optional<std::string_view>(*c) : std::nullopt);
    };
    auto db = database::open_database_at(home_.path() / "lk-dev.db", collaborators);
    ASSERT_TRUE(db);
    auto global = database::dao::proxy::get_global_proxy_config(**db);
    // Port 0 lets tests run side by side or next to a running proxy without fighting over a fixed
    // port. It has to be stored before the service is built on this database.
    global->listen_port = 0;
    ASSERT_TRUE(database::dao::proxy::update_global_proxy_config(**db, *global));

    service_.emplace(*db);
    // Copies the shared pointer instead of capturing `this`, so the record stays alive for as long
    // as a handler may still write to it.
    service_->set_route_table_factory([seen = seen_] {
      auto routes = proxy::server::RouteTable::standard();
      routes.set_handler(
          proxy::server::RouteName::Responses,
          [seen](std::shared_ptr<proxy::server::ProxyState>,
                 core::Request& request) -> boost::asio::awaitable<core::Reply> {
            {
              // The inner scope frees the lock before the reply is built. A request without the
              // header is recorded as an empty string, so "never reached" (empty list) and
              // "reached without a credential" stay distinct.
              std::lock_guard lock(seen->mutex);
              seen->authorizations.emplace_back(request.headers.get("authorization").value_or(""));
            }
            core::Reply reply;
            reply.headers.set("content-type", "text/event-stream");
            reply.body = responses_stream();
            co_return reply;
          });
      return routes;
    });

    // The key and the URL here differ from what Codex should use while taken over, which lets the
    // tests tell the provider's own values from the proxy's.
    const auto provider = testing::custom_responses_provider("relay", "Relay", "sk-upstream", "mock-model",
                                                             "https://relay.example.com/v1");
    ASSERT_TRUE(providers::catalog::add_provider(*service_, provider));
  }
  void TearDown() override {
    // The service goes first, while `CODEX_HOME` and the settings store are still those it was set
    // up with. On an empty optional this does nothing.
    service_.reset();
    ::unsetenv("CODEX_HOME");
    settings::testing::reset_settings_store();
  }

  std::filesystem::path codex_home() const { return home_.path() / ".codex"; }
  /// Runs `codex exec` and expects the proxy's answer, reached with the placeholder credential.
  void expect_codex_reaches_the_proxy() {
    // The temporary home is no git repository, and `codex exec` would refuse to run there without
    // the flag.
    auto output = testing::run_codex(*codex_, home_.path(), {"exec", "--skip-git-repo-check", "Say hello."});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_NE(output->stdout_bytes.find(kAnswer), std::string::npos)
        << output->stdout_bytes << output->stderr_bytes;
    std::lock_guard lock(seen_->mutex);
    // An empty list means that Codex never called the Responses route, so the failure prints the
    // config it was run with.
    ASSERT_FALSE(seen_->authorizations.empty()) << testing::read_file(codex_home() / "config.toml");
    // Looks at the first request only; a request carrying the provider's "sk-upstream" would fail
    // here.
    EXPECT_EQ(seen_->authorizations.front(), "Bearer FHJLX_BVRKMKC");
  }

  std::optional<std::filesystem::path> codex_;
  testing::TempHome home_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  // Optional because it needs the database that `SetUp` opens. Declared after `home_`, so it is
  // also destroyed before the temporary folder that holds the database file.
  std::optional<providers::takeover::ProxyService> service_;
};

TEST_F(CodexTakeover, CodexExecReachesTheProxyThroughTheTakenOverConfig) {
  auto on = providers::takeover::set_takeover_for_app(*service_, "codex", true, true);
  ASSERT_TRUE(on) << on.error().display();
  // The helper's own assertions return only from the helper; this wrapper stops the test when one
  // of them fails.
  ASSERT_NO_FATAL_FAILURE(expect_codex_reaches_the_proxy());
  ASSERT_TRUE(providers::takeover::set_takeover_for_app(*service_, "codex", false, true));
  // With the takeover off, the config names the provider's own address again.
  EXPECT_NE(testing::read_file(codex_home() / "config.toml").find("relay.example.com"), std::string::npos);
}

// Without config.toml the takeover builds the live file from the provider's settings: Codex
// names the provider that goes through the proxy, and the status says ready only then. Turning
// off gives the home back without the file.
TEST_F(CodexTakeover, ATakeoverOnAHomeWithoutConfigTomlRoutesCodexThroughTheProxy) {
  const auto config = codex_home() / "config.toml";
  // One full cycle runs before the file is deleted, so the second takeover starts from a home that
  // was taken over before and now has no config.toml. `remove` does not throw if the file is
  // already missing.
  ASSERT_TRUE(providers::takeover::set_takeover_for_app(*service_, "codex", true, true));
  ASSERT_TRUE(providers::takeover::set_takeover_for_app(*service_, "codex", false, true));
  std::filesystem::remove(config);
  auto on = providers::takeover::set_takeover_for_app(*service_, "codex", true, true);
  ASSERT_TRUE(on) << on.error().display();
  // Read before Codex runs, so the checks below see what the takeover itself wrote.
  const auto text = testing::read_file(config);
  EXPECT_NE(text.find("model_provider = \"custom\""), std::string::npos) << text;
  auto status = providers::takeover::get_takeover_status(*service_);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_TRUE(status->codex_route_ready) << text;
  ASSERT_NO_FATAL_FAILURE(expect_codex_reaches_the_proxy());
  ASSERT_TRUE(providers::takeover::set_takeover_for_app(*service_, "codex", false, true));
  // There was no file when the second takeover began, so none may be left; if one is, its content
  // is printed.
  EXPECT_FALSE(std::filesystem::exists(config)) << testing::read_file(config);
}

}  // namespace
}  // namespace larkspan
