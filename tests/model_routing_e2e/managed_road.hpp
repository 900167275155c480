// A managed connection ("custom-managed") taken over on the main road, its
// gateway and catalogue mirror served by one mock upstream, and plain HTTP
// helpers for requests on the taken-over route.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client/http_client.hpp"
#include "support/mock_upstream.hpp"
#include "support/takeover/main_road_fixture.hpp"

namespace larkspan::testing {

inline constexpr std::string_view kGatewayKey = "sk-gateway-secret";

/// The catalogue the mock's mirror serves: two official models, one needing a newer client.
std::string mirror_catalogue();

struct HttpAnswer {
  int status = 0;
  http_client::Headers headers;
  std::string body;
  boost::json::value json() const;
};

/// One request on a URL (GET without a body).
HttpAnswer http_request(std::string method, std::string url,
                        std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

class ManagedRoad {
 public:
  ManagedRoad();

  /// Saves the managed connection (pointing at the mock), makes it current and
  /// points the catalogue mirror at the mock.
  void connect();
  /// Turns the takeover on.
  void take_over() { road.take_over(); }
  std::string route_url() { return road.route_url(); }
  std::string mirror_url() const { return mock.base_url() + "/v1/codex/models.json"; }

  commands::CommandOutcome invoke(std::string_view name, boost::json::value payload = boost::json::object{}) {
    return road.takeover.invoke(name, std::move(payload));
  }
  std::vector<SeenRequest> mirror_requests() const;
  std::vector<SeenRequest> model_requests() const;

  MainRoadFixture road;
  MockUpstream mock;
  /// What the mirror answers next (defaults to the catalogue with an ETag).
  std::function<MockReply(const SeenRequest&)> mirror;
};

}  // namespace larkspan::testing
