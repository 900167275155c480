/*
 * Sets up a managed connection against a mock gateway, so that tests can send real HTTP requests
 * through the proxy and look at what came out on the other side. The constructor registers the
 * routing commands and gives the mock one handler for both the catalogue and the model answers.
 * connect() then stores the provider and points the catalogue source at the mock; tests call it
 * before they take over. Afterwards the recorded requests are split by target into catalogue and
 * model requests.
 */
#include "model_routing_e2e/managed_road.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "app/commands/model_routing/model_routing_commands.hpp"
#include "base/runtime/runtime.hpp"
#include "database/dao/providers.hpp"
#include "providers/catalog/provider_service.hpp"
#include "settings/accessors.hpp"

namespace larkspan::testing {

namespace json = boost::json;
using namespace std::chrono_literals;

// The two models differ chiefly in their minimal client version, 0.1.0 against 9.0.0, so a test
// can tell whether a catalogue is filtered by client version.
std::string mirror_catalogue() {
  return R"({"models":[
    {"slug":"gpt-5","display_name":"GPT-5","visibility":"list","priority":1,"shell_type":"shell_command",
     "supported_in_api":true,"support_verbosity":true,"truncation_policy":{"mode":"bytes","limit":10000},
     "experimental_supported_tools":[],"base_instructions":"official prompt","supported_reasoning_levels":[],
     "minimal_client_version":"0.1.0"},
    {"slug":"gpt-6","display_name":"GPT-6","visibility":"list","priority":2,"shell_type":"shell_command",
     "supported_in_api":true,"support_verbosity":true,"truncation_policy":{"mode":"bytes","limit":10000},
     "experimental_supported_tools":[],"base_instructions":"official prompt","supported_reasoning_levels":[],
     "minimal_client_version":"9.0.0"}]})";
}

// A body that is not JSON gives a null value and no exception. Inside this method json:: still
// means the namespace, because a name before :: is not looked up among functions.
json::value HttpAnswer::json() const {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  return ec ? json::value() : v;
}

// Runs the request on the runtime's executor and blocks the calling thread until it ends, so tests
// can stay synchronous. If sending fails, a default answer is returned and no error is raised, so
// callers have to check the status.
HttpAnswer http_request(std::string method, std::string url,
                        std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  auto client = http_client::Client::build({});
  EXPECT_TRUE(client);
  http_client::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  for (auto& [k, v] : headers) request.headers.append(k, v);
  request.body = std::move(body);
  request.total_timeout = 30s;
  // Client and request are moved into the lambda, which co_spawn keeps for as long as the
  // coroutine runs, so neither refers to this function's locals.
  auto future = boost::asio::co_spawn(
      runtime::executor(),
      [client = *client, request = std::move(request)]() mutable -> boost::asio::awaitable<HttpAnswer> {
        HttpAnswer answer;
        auto response = co_await client.send(std::move(request));
        if (!response) co_return answer;
        answer.status = response->status();
        answer.headers = response->headers();
        // Reads at most 1 << 24 = 16,777,216 bytes. If reading fails, the status and headers are
        // kept and the body stays empty.
        auto all = co_await response->read_all(1 << 24);
        if (all) answer.body = std::move(*all);
        co_return answer;
      },
      boost::asio::use_future);
  return future.get();
}

ManagedRoad::ManagedRoad() {
  auto registered = commands::model_routing::register_commands(road.takeover.table());
  EXPECT_TRUE(registered) << (registered ? "" : registered.error().display());
  mirror = [](const SeenRequest&) {
    auto reply = MockReply::json(200, mirror_catalogue());
    reply.headers.emplace_back("ETag", "\"m1\"");
    reply.headers.emplace_back("x-codex-models-fetched-at", "2026-12-01T00:00:00Z");
    return reply;
  };
  // The mirror member is called anew for each catalogue request, so a test can replace it later
  // without touching this handler. The handler holds a pointer to this object, which must stay in
  // place while the mock is serving.
  mock.set_handler([this](const SeenRequest& seen) {
    if (seen.target.find("models.json") != std::string::npos) return mirror(seen);
    return main_road_answer_stream();
  });
}

// Call it before take_over(). A failed ASSERT only returns from this method, so the calling test
// would go on with a connection that is partly set up.
void ManagedRoad::connect() {
  road.takeover.save_connection("Gateway", mock.base_url() + "/v1", kGatewayKey);
  auto& service = road.takeover.service();
  // Saving the connection stored it under "custom-codex-connection". That row is copied under the
  // id "custom-managed", which the routing supports, and the copy is made the current provider.
  auto saved =
      database::dao::providers::get_provider_by_id(*road.takeover.db(), "custom-codex-connection", "codex");
  // Both levels are checked, the call's result and the row inside it, because the next line
  // dereferences both.
  ASSERT_TRUE(saved && *saved);
  auto managed = **saved;
  managed.id = "custom-managed";
  auto added = providers::catalog::add_provider(service, managed);
  ASSERT_TRUE(added) << added.error().display();
  auto switched = providers::catalog::switch_provider(service, "custom-managed");
  ASSERT_TRUE(switched) << switched.error().display();
  ASSERT_TRUE(settings::set_language("en"));
  // The gateway is the service's data plane, as for a real managed connection.
  ASSERT_TRUE(settings::set_lk_dev_origin_override(settings::OriginOverride{"", mock.base_url()}));
  settings::ModelCatalogSourceSettings source;
  source.source = "mirror";
  source.mirror_url = mirror_url();
  ASSERT_TRUE(settings::set_model_catalog_source(settings::normalize_model_catalog_source(source)));
}

// Together with model_requests() this divides the recorded requests by the same target test as the
// handler, so each request appears in exactly one of the two lists.
std::vector<SeenRequest> ManagedRoad::mirror_requests() const {
  std::vector<SeenRequest> out;
  for (auto& r : mock.requests()) {
    if (r.target.find("models.json") != std::string::npos) out.push_back(r);
  }
  return out;
}

// Takes whatever is not a catalogue request, so a call to any other path of the gateway would be
// counted here as well.
std::vector<SeenRequest> ManagedRoad::model_requests() const {
  std::vector<SeenRequest> out;
  for (auto& r : mock.requests()) {
    if (r.target.find("models.json") == std::string::npos) out.push_back(r);
  }
  return out;
}

}  // namespace larkspan::testing
