// The tool servers end to end: the real proxy on loopback (taken over, with the main road and
// the tool servers' routes), a mock Responses provider and a real database. The web-search
// MCP framing and its search through the relay bridge, /alpha/search degrading to the bridge
// with its turns and references, and the local-CLI MCP framing.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <regex>
#include <string>

#include "base/support/json_text.hpp"
#include "base/support/version.hpp"
#include "settings/accessors.hpp"
#include "support/raw_client.hpp"
#include "support/takeover/main_road_fixture.hpp"
#include "tool_servers/alpha_search_bridge_memory.hpp"
#include "tool_servers/alpha_search_bridge_request.hpp"
#include "tool_servers/routes.hpp"

namespace larkspan::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

// Where the taken-over proxy listens and the token its paths carry. The defaults, port 0 and an
// empty token, are what split_route hands back for a URL it cannot read.
struct Route {
  std::uint16_t port = 0;
  std::string token;
};

// The whole URL has to match, slash after the token included: for token abc the path must start
// with /u/abc/. EXPECT_TRUE records a mismatch but does not leave the function, hence the early
// return before the groups are read.
Route split_route(const std::string& url) {
  static const std::regex shape(R"(http://127\.0\.0\.1:(\d+)/u/([^/]+)/.*)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(url, m, shape)) << url;
  if (m.empty()) return {};
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

using Reply = larkspan::testing::RawReply;

Reply send_to_proxy(std::uint16_t port, const std::string& request) {
  return larkspan::testing::raw_exchange(port, request);
}

// Content-Length is counted from the body in bytes, so an empty body announces 0. extra_headers is
// pasted in right before it: what is passed must be complete header lines ending in CRLF, or the
// next header would run into them.
std::string request_text(std::string_view method, std::string_view path, std::string_view body,
                         std::string_view extra_headers = {}) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: "
      "close\r\n{}Content-Length: "
      "{}\r\n\r\n{}",
      method, path, extra_headers, body.size(), body);
}

/// A bridge answer for the turn the request asks for: one header block and one citation.
MockReply bridge_answer(const SeenRequest& seen) {
  // The turn is read back from the prompt that the proxy wrote, so a reply shows which turn was
  // asked for. A prompt without this phrase is answered as turn 0.
  static const std::regex turn(R"(starting at turn(\d+)search0)");
  std::smatch m;
  std::string n = "0";
  if (std::regex_search(seen.body, m, turn)) n = m[1];
  // {0} puts the same number in three places. For turn 1 the text names turn1search0, Title 1 and
  // a URL ending in /1, which keeps the answers of different turns apart.
  const std::string text =
      fmt::format("[turn{0}search0] Title {0}\nURL: https://example.com/{0}\nA page.", n);
  json::object call{{"type", "web_search_call"}, {"status", "completed"}};
  // The cited URL is not the one in the text, so one answer holds two sources: the /alpha/search
  // test expects the first as search0 and this one as search1.
  json::object part{{"type", "output_text"},
                    {"text", text},
                    {"annotations", json::array{json::object{{"type", "url_citation"},
                                                             {"url", "https://cited.example/" + n},
                                                             {"title", "Cited"}}}}};
  json::object message{{"type", "message"}, {"role", "assistant"}, {"content", json::array{part}}};
  auto frame = [](const json::value& data) { return fmt::format("data: {}\n\n", json_text::compact(data)); };
  // Both items arrive twice, as finished items and again inside the completed response, yet the
  // tests expect the page text once. The completed event also brings the model name under which
  // the web search test looks for a usage row.
  return MockReply::sse(
      {frame(json::object{{"type", "response.output_item.done"}, {"item", call}}),
       frame(json::object{{"type", "response.output_item.done"}, {"item", message}}),
       frame(
           json::object{{"type", "response.completed"},
                        {"response",
                         {{"model", "gpt-test"},
                          {"output", json::array{call, message}},
                          {"usage", {{"input_tokens", 10}, {"output_tokens", 20}, {"total_tokens", 30}}}}}}),
       "data: [DONE]\n\n"});
}

// Puts the taken-over proxy between a test and the mock provider. Requests go in through post and
// call_tool; seen_paths and mock.request_count then show which of them led to provider traffic.
class ToolServersEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Later checks compare whole messages, such as the web search failures, with their English
    // wording.
    ASSERT_TRUE(settings::set_language("en"));
    // The tool servers' routes on every server the service starts.
    f.takeover.service().add_route_registration(&tool_servers::install_routes);
    // The 404 on the provider's own search is what sends /alpha/search over to the bridge. Other
    // targets get the bridge's event stream, whatever they ask.
    mock.set_handler([](const SeenRequest& seen) {
      if (seen.target.find("/alpha/search") != std::string::npos) {
        return MockReply::json(404, R"({"error":{"message":"Not Found"}})");
      }
      return bridge_answer(seen);
    });
    // The order counts: the connection is saved before the takeover, and the route URL is read
    // after it, because its port and token are those of the taken-over proxy.
    f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
    f.take_over();
    route = split_route(f.route_url());
  }

  Reply post(std::string_view path, std::string_view body, std::string_view extra_headers = {}) {
    return send_to_proxy(route.port,
                         request_text("POST", "/u/" + route.token + std::string(path), body, extra_headers));
  }
  json::value call_tool(std::string_view query, std::string_view extra_headers = {}) {
    // The query is serialised as a JSON string, quotes and escapes included, so its placeholder
    // has no quotes around it. The doubled braces are literal ones for fmt.
    const auto reply =
        post("/mcp",
             fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"web_search",)"
                         R"("arguments":{{"query":{}}}}}}})",
                         json_text::compact(json::value(query))),
             extra_headers);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // With an error code the parse does not throw: a malformed body is recorded as a failure and
    // the caller gets a null value.
    boost::system::error_code ec;
    auto value = json::parse(reply.body, ec);
    EXPECT_FALSE(ec) << reply.body;
    return value;
  }
  // The part may stand anywhere in the target. The order of mock.requests() is kept, and the tests
  // rely on it when they index the result by turn.
  std::vector<SeenRequest> seen_paths(std::string_view part) {
    std::vector<SeenRequest> out;
    for (auto& r : mock.requests()) {
      if (r.target.find(part) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }

  MainRoadFixture f;
  MockUpstream mock;
  Route route;
};

TEST_F(ToolServersEndToEnd, McpFramingOnTheProxy) {
  // What decides is whether the message has an id member. With "id":null it is a request and gets
  // a reply with a null id; without the member it is a notification and gets 202 with no body. A
  // batch answers just its members with an id, so the notification and ping give an array of one.
  const struct {
    const char* label;
    std::string body;
    int status;
    std::string reply;  // exact body, or a prefix ending in "…"
  } cases[] = {
      {"empty batch", "[]", 202, ""},
      {"notifications only", R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", 202, ""},
      {"a number", "5", 202, ""},
      {"notification then ping",
       R"([{"jsonrpc":"2.0","method":"x"},{"jsonrpc":"2.0","id":7,"method":"ping"}])", 200,
       R"([{"jsonrpc":"2.0","id":7,"result":{}}])"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"tools/call without id",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"web_search","arguments":{"query":"x"}}})",
       202, ""},
  };
  for (const auto& c : cases) {
    const auto reply = post("/mcp", c.body);
    EXPECT_EQ(reply.status, c.status) << c.label;
    // The body is compared whole, so an empty expected reply stands for an empty body.
    EXPECT_EQ(reply.body, c.reply) << c.label;
  }
  // This covers the tools/call without an id as well: it was accepted with 202, but no search had
  // reached the provider.
  EXPECT_EQ(mock.request_count(), 0u) << "nothing went upstream";

  // Text that is not JSON is an HTTP error on this server, while the local-CLI server below
  // answers it with 200 and a JSON-RPC error. The check stops at the prefix because the parser's
  // own words follow it.
  auto bad = post("/v1/mcp", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("Failed to parse MCP request body: "), std::string::npos) << bad.body;
  // 8'388'606 letters and two quotes make 8'388'608 bytes, which is 8 × 1024 × 1024. The text is a
  // valid JSON string, so once read it is treated like the number above and gets 202.
  const std::string largest = "\"" + std::string(8'388'606, 'a') + "\"";
  EXPECT_EQ(post("/mcp", largest).status, 202) << "exactly 8 MiB is read";
  // One byte more is refused before the body is read (ABodyOverAToolServersLimitIsRefusedWhileItArrives).

  EXPECT_EQ(send_to_proxy(route.port, request_text("POST", "/mcp", "[]")).status, 401) << "no route token";
  // The route token is present, so the request gets past the 401 and it is the method that is
  // refused. post cannot be used here, as it sends POST.
  const auto get = send_to_proxy(route.port, request_text("GET", "/u/" + route.token + "/mcp", ""));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "This MCP server only supports POST (no server-initiated stream).");
}

TEST_F(ToolServersEndToEnd, WebSearchRunsThroughTheRelayBridgeWithCodexsModel) {
  // The spaces around the query are there to be trimmed: the prompt checked below quotes it
  // without them.
  const auto reply = call_tool("  larkspan docs  ");
  const auto requests = seen_paths("/responses");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(mock.request_count(), 1u) << "no personal attempt, no /alpha/search";
  const auto body = json::parse(requests[0].body);
  EXPECT_EQ(body.at("instructions").as_string(), tool_servers::alpha_search_bridge::kBridgeInstructions);
  // The tool call names no model. It comes from Codex's config.toml, as the failure test shows by
  // taking the model line out.
  EXPECT_EQ(body.at("model"), "gpt-test");
  EXPECT_EQ(json_text::compact(body.at("tools")), R"([{"type":"web_search","external_web_access":true}])");
  EXPECT_EQ(body.at("stream"), true);
  const auto text = body.at("input").at(0).at("content").at(0).at("text").as_string();
  EXPECT_NE(std::string_view(text).find(R"(1. Search the web for: "larkspan docs")"), std::string_view::npos)
      << text;
  // The tool result holds the answer's text alone; the cited URL, which /alpha/search lists as a
  // result of its own, does not appear.
  EXPECT_EQ(
      json_text::compact(reply),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"[turn0search0] Title 0\nURL: https://example.com/0\nA page."}],"isError":false}})");
  // The row is polled for, since it may be written after the reply has already come back.
  EXPECT_TRUE(eventually([&] {
    return f.count("SELECT COUNT(*) FROM proxy_request_logs WHERE model = 'gpt-test'") >= 1;
  })) << "the bridge's usage is recorded";

  // The same search through the demo command.
  auto demo = f.takeover.invoke("web_search_demo", json::object{{"query", "larkspan"}});
  ASSERT_TRUE(demo.ok) << demo.error_text();
  // The command gives the same text and error flag without the JSON-RPC envelope and the content
  // list.
  EXPECT_EQ(json_text::compact(demo.value),
            R"({"output":"[turn0search0] Title 0\nURL: https://example.com/0\nA page.","isError":false})");
}

// Both failures still arrive as HTTP 200 with a JSON-RPC result, which call_tool checks; the
// failure shows in isError and the text.
TEST_F(ToolServersEndToEnd, WebSearchFailuresAreToolResults) {
  // A bearer that is not this computer's ChatGPT login: refused before anything is sent.
  const auto auth = f.takeover.codex_home() / "auth.json";
  write_file(auth, R"({"auth_mode":"chatgpt","tokens":{"access_token":"tok-local","account_id":"acct-1"}})");
  ::chmod(auth.c_str(), 0600);
  auto refused = call_tool("x", "Authorization: Bearer tok-foreign\r\n");
  EXPECT_EQ(
      json_text::compact(refused.at("result")),
      R"({"content":[{"type":"text","text":"Web search failed: The client bearer is not this computer's ChatGPT login, so the official request was refused."}],"isError":true})");
  EXPECT_EQ(mock.request_count(), 0u);

  // No model in Codex's config.toml.
  std::string config = f.takeover.config();
  // The pattern starts at a line start, so a longer key that ends in model is left alone. $1 puts
  // back the newline before the match, which keeps the previous line from joining the next.
  config = std::regex_replace(config, std::regex(R"((^|\n)model = "[^"]*"\n)"), "$1");
  f.takeover.write_config(config);
  // No bearer is sent this time, so the search gets past the login check and stops at the missing
  // model.
  auto no_model = call_tool("x");
  EXPECT_EQ(
      json_text::compact(no_model.at("result")),
      R"({"content":[{"type":"text","text":"Web search failed: no model configured in ~/.codex/config.toml to run the AI gateway fallback with"}],"isError":true})");
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST_F(ToolServersEndToEnd, AlphaSearchDegradesToTheBridgeWithTurnsAndReferences) {
  // The conversations live as long as the process: start this one's count afresh.
  tool_servers::alpha_search_bridge::conversation_refs().clear();
  auto search = [&](std::string_view body) {
    auto reply = post("/v1/alpha/search", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  };
  // A query of blanks does not count as an operation. The provider's own search is still tried
  // first, and its 404 is what the next check counts.
  EXPECT_EQ(search(R"({"commands":{"search_query":[{"q":"  "}]}})"),
            R"({"encrypted_output":null,"output":"No search operations were requested.","results":[]})");
  EXPECT_EQ(seen_paths("/alpha/search").size(), 1u);
  EXPECT_EQ(seen_paths("/responses").size(), 0u) << "no model request without operations";

  // search0 is read from the header block in the text and search1 from the citation. The
  // comparison is byte for byte, so the member order matters too: title before url in the first
  // result, url before title in the second.
  EXPECT_EQ(
      search(R"({"id":"conv-e2e","model":"gpt-test","commands":{"search_query":[{"q":"first"}]}})"),
      R"({"encrypted_output":null,"output":"[turn0search0] Title 0\nURL: https://example.com/0\nA page.","results":[)"
      R"({"type":"text_result","ref_id":"turn0search0","title":"Title 0","url":"https://example.com/0"},)"
      R"({"type":"text_result","ref_id":"turn0search1","url":"https://cited.example/0","title":"Cited"}]})");
  // The same id continues the conversation, so this is turn 1. It opens turn0search1, the citation
  // that the previous reply handed out, and gives no model.
  EXPECT_NE(
      search(
          R"({"id":"conv-e2e","commands":{"search_query":[{"q":"second"}],"open":[{"ref_id":"turn0search1"}]}})")
          .find("turn1search0"),
      std::string::npos);
  auto bridged = seen_paths("/responses");
  ASSERT_EQ(bridged.size(), 2u);
  EXPECT_NE(bridged[0].body.find("starting at turn0search0"), std::string::npos);
  EXPECT_NE(bridged[1].body.find("starting at turn1search0"), std::string::npos);
  // The prompt carries the address behind turn0search1, not the reference name, so the model is
  // told what to open.
  EXPECT_NE(bridged[1].body.find("report its relevant content: https://cited.example/0"), std::string::npos)
      << "the earlier reference resolves";
  EXPECT_EQ(seen_paths("/alpha/search").size(), 1u) << "the refusing provider is skipped for 300 s";

  // Searches without an id share the conversation of the empty id: the first search above,
  // which asked for nothing, took its turn 0; its references resolve for the next one.
  search(R"({"commands":{"search_query":[{"q":"no id"}]}})");
  // The blank search took turn 0 and "no id" turn 1, whose citation became turn1search1. Opening
  // that here makes this turn 2.
  search(R"({"commands":{"search_query":[{"q":"no id again"}],"open":[{"ref_id":"turn1search1"}]}})");
  // Fetched again because bridged holds the requests up to the earlier call. Indexes 0 and 1
  // belong to conv-e2e, 2 and 3 to the searches without an id.
  bridged = seen_paths("/responses");
  ASSERT_EQ(bridged.size(), 4u);
  EXPECT_NE(bridged[2].body.find("starting at turn1search0"), std::string::npos);
  EXPECT_NE(bridged[3].body.find("starting at turn2search0"), std::string::npos);
  EXPECT_NE(bridged[3].body.find("report its relevant content: https://cited.example/"), std::string::npos)
      << "the empty id's reference resolves";
}

TEST_F(ToolServersEndToEnd, LocalCliMcpFraming) {
  // This server is stricter than /mcp: a batch is refused as a whole, and protocol errors come
  // back with HTTP 200 and a code. The error repeats the id where one could be read, as 3 for the
  // wrong version, and has null for the broken text and the batch.
  const struct {
    const char* label;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"not JSON", "{", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Invalid JSON"}})"},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {"wrong version", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid request"}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"tools/call"})", 202, ""},
      {"unknown method", R"({"jsonrpc":"2.0","id":"u","method":"resources/list"})", 200,
       R"({"jsonrpc":"2.0","id":"u","error":{"code":-32601,"message":"Method not found"}})"},
      {"initialize",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", 200,
       fmt::format(
           R"({{"jsonrpc":"2.0","id":1,"result":{{"protocolVersion":"2025-03-26","capabilities":{{"tools":{{}}}},)"
           R"("serverInfo":{{"name":"larkspan-local-cli","version":"{}"}}}}}})",
           version::current())},
      {"tools/list before the feature is there", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", 200,
       R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"},
      {"a call without the store",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"local_cli_status"}})", 200,
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"The local CLI task could not be completed. Details: local CLI task store is not available"}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    const auto reply = post("/local-cli/mcp", c.body);
    EXPECT_EQ(reply.status, c.status) << c.label;
    EXPECT_EQ(reply.body, c.reply) << c.label;
  }
  // Spaces after the object are valid JSON, so the padding brings the request to exactly 524'288
  // bytes, or 512 KiB, and it still parses as a ping.
  std::string largest = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
  largest.resize(524'288, ' ');
  EXPECT_EQ(post("/v1/local-cli/mcp", largest).body, R"({"jsonrpc":"2.0","id":9,"result":{}})");
  // One more space leaves the JSON valid, so the size alone explains the refusal.
  auto too_big = post("/local-cli/mcp", largest + " ");
  EXPECT_EQ(too_big.status, 400);
  EXPECT_NE(too_big.body.find("Local CLI MCP request is too large"), std::string::npos) << too_big.body;

  {
    // The inner block releases the database lock before the next request goes out; the server may
    // need the database to answer it.
    auto lock = f.takeover.db()->lock();
    ASSERT_TRUE(lock->exec("UPDATE proxy_config SET enabled = 0 WHERE app_type = 'codex'"));
  }
  // With the Codex row switched off, starting a task is refused with a tool result that has
  // isError set, not with an HTTP or JSON-RPC error.
  EXPECT_EQ(
      post(
          "/local-cli/mcp",
          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"local_cli_start","arguments":{}}})")
          .body,
      R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"The local CLI task could not be completed. Details: local_cli_disconnected"}],"isError":true}})");
}

// A body over a tool server's own limit is refused as soon as that is known, with the server's
// answer: a declared length over it before any body byte is read, a chunked body once its
// chunks pass it. Nothing of the rest is waited for.
TEST_F(ToolServersEndToEnd, ABodyOverAToolServersLimitIsRefusedWhileItArrives) {
  const struct {
    const char* path;
    std::size_t limit;
    const char* refusal;
  } servers[] = {
      {"/mcp", 8'388'608, "Failed to read MCP request body: length limit exceeded"},
      {"/v1/local-cli/mcp", 524'288, "Local CLI MCP request is too large"},
  };
  for (const auto& server : servers) {
    // The head stops before the header that frames the body, and each case below adds its own. The
    // token is included, so the refusal comes from the tool server.
    const std::string head = fmt::format("POST /u/{}{} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n",
                                         route.token, server.path);
    // The first two cases announce a body and send none of it, so a server that waited for it
    // would not answer. The chunk size is written in hex, 80001 for 524'289 bytes; neither the
    // chunk's closing CRLF nor the final empty chunk follows.
    const struct {
      const char* label;
      std::string request;
    } cases[] = {
        {"declared length, no body sent", head + "Content-Length: 104857600\r\n\r\n"},
        {"declared length one over, no body sent",
         head + fmt::format("Content-Length: {}\r\n\r\n", server.limit + 1)},
        {"chunked, never ended", head + "Transfer-Encoding: chunked\r\n\r\n" +
                                     fmt::format("{:x}\r\n", server.limit + 1) +
                                     std::string(server.limit + 1, ' ')},
    };
    for (const auto& c : cases) {
      // The chunked case sends its whole oversized chunk, so it runs for the 512 KiB server alone;
      // the 8 MiB server is covered by the two declared lengths.
      if (std::string_view(c.label).starts_with("chunked") && server.limit > 1024 * 1024) continue;
      SCOPED_TRACE(std::string(server.path) + ": " + c.label);
      const auto reply = send_to_proxy(route.port, c.request);
      EXPECT_EQ(reply.status, 400);
      EXPECT_NE(reply.body.find(server.refusal), std::string::npos) << reply.body;
    }
  }
}

}  // namespace
}  // namespace larkspan::testing
