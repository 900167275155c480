// web_search_demo against the running proxy's search route (a stand-in tool server here).
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "providers/takeover/proxy_service.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/server/route_table.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;

// Sets the factory first and starts the server second, so the test's handler is in the table
// before any request can come in. A failed `ASSERT_TRUE` returns from this helper only; the
// calling test goes on.
void serve_search(providers::takeover::ProxyService& service, std::string reply_body) {
  service.set_route_table_factory([reply_body] {
    auto routes = proxy::server::RouteTable::standard();
    // Only the search handler is replaced, the other routes stay standard. `reply_body` is
    // captured by value at both levels because the handler runs after `serve_search` has returned.
    routes.set_handler(
        proxy::server::RouteName::SearchMcp,
        [reply_body](std::shared_ptr<proxy::server::ProxyState>,
                     proxy::core::Request& request) -> boost::asio::awaitable<proxy::core::Reply> {
          auto call = json::parse(request.body);
          proxy::core::Reply reply;
          reply.headers.set("content-type", "application/json");
          // The exact comparison also checks trimming: the test sends "  larkspan ", and if the
          // blanks got this far the answer would be "{}" and "found it" could not come back.
          reply.body = call.at("params").at("arguments").at("query") == "larkspan" ? reply_body : "{}";
          co_return reply;
        });
    return routes;
  });
  ASSERT_TRUE(providers::takeover::ensure_server_started(service));
}

// A result without `content` counts as success with empty output, while an error without `message`
// falls back to a fixed text. Each case gets its own fixture and server.
TEST(WebSearchDemo, CasesOfTheReply) {
  struct Case {
    std::string reply;
    bool ok;
    std::string expected;  // output, or the failure text
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"found it"}]}})", true,
       "found it"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", true, ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1}})", false, "Search failed: unknown MCP error"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"quota"}})", false, "Search failed: quota"},
  };
  for (const auto& c : cases) {
    TakeoverFixture f;
    serve_search(f.service(), c.reply);
    auto out = f.invoke("web_search_demo", json::object{{"query", "  larkspan "}});
    ASSERT_EQ(out.ok, c.ok) << out.error_text();
    if (c.ok) {
      EXPECT_EQ(out.value.as_object().at("output").as_string(), c.expected);
      EXPECT_FALSE(out.value.as_object().at("isError").as_bool());
    } else {
      EXPECT_EQ(out.error_text(), c.expected);
    }
  }
}

// No server is started here, so the blank query meets both refusals; getting the query message
// shows that this check comes before the route check.
TEST(WebSearchDemo, RefusesABlankQueryAndAStoppedRoute) {
  TakeoverFixture f;
  EXPECT_EQ(f.invoke("web_search_demo", json::object{{"query", "   "}}).error_text(),
            "Enter a search query first.");
  EXPECT_EQ(f.invoke("web_search_demo", json::object{{"query", "x"}}).error_text(),
            "The local route is not running. Connect and enable the route first.");
}

}  // namespace
}  // namespace larkspan::testing
