// The judge's end-to-end fixture: the real proxy on loopback with its main road, a real
// database, one loopback fake serving both the managed gateway and the judge, the judge's
// commands and its MCP route.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/commands/model_routing/model_routing_commands.hpp"
#include "base/support/crypto.hpp"
#include "base/support/json_text.hpp"
#include "codex/config/codex_config.hpp"
#include "commands/feature.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/settings.hpp"
#include "net/http_client/http_client.hpp"
#include "providers/catalog/provider_service.hpp"
#include "providers/main_road/main_road.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "quorvel/availability.hpp"
#include "quorvel/commands.hpp"
#include "quorvel/delegation_link.hpp"
#include "quorvel/health.hpp"
#include "quorvel/mcp_endpoint.hpp"
#include "quorvel/routing.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/takeover/main_road_fixture.hpp"

namespace larkspan::quorvel::testing {

namespace json = boost::json;
using namespace std::chrono_literals;
using larkspan::testing::MockReply;
using larkspan::testing::SeenRequest;

// Distinctive enough to be searched for in the status reply and the settings file, where it must
// not appear; only its last four characters may show, as a hint.
constexpr std::string_view kJudgeKey = "judge-secret-4321";

// A status of 0 means that no response came back at all.
struct Answer {
  int status = 0;
  std::string body;
  // Text that is not JSON becomes null instead of throwing here, though calling at() on that null
  // does throw.
  json::value json() const {
    boost::system::error_code ec;
    auto v = json::parse(body, ec);
    return ec ? json::value() : v;
  }
};

// Sends one POST and waits for the whole reply. Failures are not thrown: a failed send leaves the
// status at 0, and a failed read leaves the body empty beside the real status.
inline Answer post(const std::string& url, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto client = http_client::Client::build({});
  http_client::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.append("content-type", "application/json");
  for (auto& [k, v] : headers) request.headers.append(k, v);
  request.body = std::move(body);
  request.total_timeout = 30s;
  // Client and request are parameters, not captures, because a coroutine keeps its parameters in
  // its own frame, while captures would live in the temporary lambda.
  return larkspan::testing::run_on_runtime(
      [](http_client::Client c, http_client::Request r) -> boost::asio::awaitable<Answer> {
        Answer answer;
        auto response = co_await c.send(std::move(r));
        if (!response) co_return answer;
        answer.status = response->status();
        auto all = co_await response->read_all(1 << 24);
        if (all) answer.body = std::move(*all);
        co_return answer;
      }(*client, std::move(request)));
}

// Wires the proxy, the judge's commands and its routing hooks to one fake gateway. Tests that need
// the managed connection call manage(), then road.take_over(), and then post to the proxy or
// invoke commands. What reached the gateway is afterwards sorted by path into judge and model
// requests.
class JudgeRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_all_health();
    judge_p = 0.9;
    // The probability is read on each request, so a test can change judge_p midway and the next
    // judge call sees it. Other paths, lookups of the model list included, get the model's answer
    // stream.
    gateway.set_handler([this](const SeenRequest& seen) {
      if (seen.target.ends_with("/orvane")) {
        return MockReply::json(
            200,
            fmt::format(
                R"({{"answers":{{"answer":{{"type":"noul","noul":{}}}}},"usage":{{"input_tokens":3,"output_tokens":1}}}})",
                judge_p.load()));
      }
      return larkspan::testing::main_road_answer_stream();
    });
    // The context must be filled before the commands are registered with it.
    context.table = &road.takeover.table();
    context.database = road.takeover.db();
    context.proxy_service = road.takeover.service_ptr();
    ASSERT_TRUE(register_commands(road.takeover.table(), context));
    ASSERT_TRUE(commands::model_routing::register_commands(road.takeover.table()));
    // This hook is set through a free function and outlives the fixture, so TearDown has to clear
    // it.
    proxy::quorvel::set_availability_test([](const app_config::Provider& p) { return is_available(p); });
    auto routing = std::make_shared<RoutingContext>();
    routing->db = road.takeover.db();
    routing->delegation = delegation_services();
    providers::main_road::install(
        road.takeover.service_ptr(), nullptr,
        std::make_shared<const proxy::endpoints::QuorvelRoutingHooks>(routing_hooks(routing)));
    road.takeover.service().add_route_registration(&install_mcp_route);
    road.takeover.save_connection("Gateway", gateway.base_url() + "/v1", "sk-gateway");
    // The tests compare messages word for word in English, so the language is fixed.
    ASSERT_TRUE(settings::set_language("en"));
  }
  void TearDown() override {
    proxy::quorvel::set_availability_test({});
    forget_all_health();
  }

  /// The managed connection, current, with its pool.
  void manage(std::vector<std::pair<std::string, bool>> pool) {
    auto& service = road.takeover.service();
    // Copies the connection stored in SetUp under a new id, so the managed one has the same
    // address and key. Two layers are checked: whether the read worked and whether a row was
    // found.
    auto saved =
        database::dao::providers::get_provider_by_id(*road.takeover.db(), "custom-codex-connection", "codex");
    ASSERT_TRUE(saved && *saved);
    auto managed = **saved;
    managed.id = "custom-managed";
    ASSERT_TRUE(providers::catalog::add_provider(service, managed));
    ASSERT_TRUE(providers::catalog::switch_provider(service, "custom-managed"));
    // Uses the fake gateway's own address, the same host that the copied connection points at.
    ASSERT_TRUE(settings::set_lk_dev_origin_override(settings::OriginOverride{"", gateway.base_url()}));
    std::vector<settings::ModelEntry> models;
    for (auto& [id, exposed] : pool) {
      settings::ModelEntry e;
      e.id = id;
      // A model that is not exposed stays listed but is no routing candidate; the tests enter the
      // judge model this way.
      e.exposed = exposed;
      models.push_back(e);
    }
    ASSERT_TRUE(settings::update_app_settings([&](settings::AppSettings& s) {
      // emplace() discards earlier routing settings, so the pool holds exactly the models given.
      s.model_routing.emplace();
      s.model_routing->connections["custom-managed"].models = std::move(models);
    }));
  }
  commands::CommandOutcome invoke(std::string_view name, json::value payload = json::object{}) {
    return road.takeover.invoke(name, std::move(payload));
  }
  // Returns copies in the order of arrival, so a list taken earlier does not grow with later
  // requests.
  std::vector<SeenRequest> judge_requests() const {
    std::vector<SeenRequest> out;
    for (auto& r : gateway.requests()) {
      if (r.target.ends_with("/orvane")) out.push_back(r);
    }
    return out;
  }
  std::vector<SeenRequest> model_requests() const {
    std::vector<SeenRequest> out;
    for (auto& r : gateway.requests()) {
      if (r.target.ends_with("/responses")) out.push_back(r);
    }
    return out;
  }
  // Swaps the last three characters for the judge's path, so the route URL must end in a suffix of
  // that length: ".../u/TOKEN/v1" becomes ".../u/TOKEN/quorvel/mcp".
  std::string mcp_url() {
    auto url = road.route_url();
    return url.substr(0, url.size() - 3) + "/quorvel/mcp";
  }

  larkspan::testing::MainRoadFixture road;
  larkspan::testing::MockUpstream gateway;
  commands::FeatureContext context;
  // Atomic because a test may write it while the gateway's handler reads it.
  std::atomic<double> judge_p{0.9};
};

}  // namespace larkspan::quorvel::testing
