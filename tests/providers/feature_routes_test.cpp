// Feature routes: a row a feature registers through the proxy service is served
// by the server the service starts, on top of the service's own route table.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/feature.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/server/route_table.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
namespace server = proxy::server;

commands::Feature named(std::string_view name) {
  commands::Feature feature;
  feature.name = name;
  return feature;
}

commands::Feature search_feature(std::string answer) {
  commands::Feature feature = named("search");
  feature.register_routes = [answer](server::RouteTable& routes) {
    routes.set_handler(server::RouteName::SearchMcp,
                       [answer](std::shared_ptr<server::ProxyState>,
                                proxy::core::Request&) -> boost::asio::awaitable<proxy::core::Reply> {
                         proxy::core::Reply reply;
                         reply.headers.set("content-type", "application/json");
                         reply.body = json::serialize(json::object{
                             {"jsonrpc", "2.0"},
                             {"id", 1},
                             {"result", {{"content", json::array{{{"type", "text"}, {"text", answer}}}}}}});
                         co_return reply;
                       });
  };
  return feature;
}

TEST(FeatureRoutes, TheStartedServerServesTheRowsFeaturesRegistered) {
  TakeoverFixture f;
  // A feature without routes and two that set the same row: the later one in the list wins.
  const std::vector<commands::Feature> features{named("quiet"), search_feature("first"),
                                                search_feature("second")};
  f.service().add_route_registration(commands::feature_routes(features));
  ASSERT_TRUE(providers::takeover::ensure_server_started(f.service()));
  auto out = f.invoke("web_search_demo", json::object{{"query", "larkspan"}});
  ASSERT_TRUE(out.ok) << out.error_text();
  EXPECT_EQ(out.value.as_object().at("output").as_string(), "second");
}

TEST(FeatureRoutes, NoFeatureRoutesLeaveTheTableAsTheServiceBuildsIt) {
  const std::vector<commands::Feature> features{named("quiet")};
  EXPECT_FALSE(commands::feature_routes(features));
  server::RouteRegistrations none;
  none.add(commands::feature_routes(features));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace larkspan::testing
