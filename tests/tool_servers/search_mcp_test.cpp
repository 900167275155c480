// The web-search MCP server's messages that need no search: the protocol methods, the tool's
// definition, its argument checks, the search commands it builds, and the reading of a search
// reply into the tool's answer.
#include "tool_servers/search_mcp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/support/json_text.hpp"
#include "base/support/version.hpp"
#include "english_home.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::tool_servers::search_mcp {
namespace {

namespace json = boost::json;

std::string answer_to(std::string_view message) {
  proxy::core::Headers headers;
  proxy::core::Extensions extensions;
  const auto value = json::parse(message);
  auto reply = testing::run_on_runtime(handle_rpc(nullptr, value, headers, extensions));
  return reply ? json_text::compact(*reply) : std::string("<none>");
}

TEST(SearchMcpMessages, ProtocolMethodsAndArgumentChecks) {
  testing::EnglishHome english;
  // A message without an id is a JSON-RPC notification and gets no reply, even when it asks for a
  // search; an id of null is still answered. A method that is not a string is reported as an
  // unknown method with an empty name. Tool names are matched by case. A blank query, arguments
  // that are not an object and absent arguments all end in the same error.
  const struct {
    const char* message;
    const char* reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"web_search","arguments":{"query":"x"}}})",
       "<none>"},
      {R"(5)", "<none>"},
      {R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"method not found: resources/list"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":7})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: "}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"Web_Search","arguments":{"query":"x"}}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"unknown tool `Web_Search`"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"web_search","arguments":{"query":"  "}}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"`query` is required"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"web_search","arguments":"q"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"`query` is required"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"web_search"}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"`query` is required"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_to(c.message), c.reply) << c.message;

  // The asked values are raw JSON, so the quotes are part of the text and 5 and null go in
  // unquoted. A supported version is echoed; an unknown date, a number or null gets 2025-06-18
  // instead of an error.
  for (auto [asked, answered] :
       {std::pair{R"("2025-03-26")", "2025-03-26"}, std::pair{R"("1999-01-01")", "2025-06-18"},
        std::pair{"5", "2025-06-18"}, std::pair{"null", "2025-06-18"}}) {
    const auto reply = json::parse(answer_to(
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)") + asked +
        "}}"));
    EXPECT_EQ(reply.at("result").at("protocolVersion"), answered) << asked;
    // The version comes from the running build, so a new release does not break the test. Doubled
    // braces are fmt's way of writing a literal brace.
    EXPECT_EQ(json_text::compact(reply.at("result").at("serverInfo")),
              fmt::format(R"({{"name":"larkspan-search","title":"Larkspan web search","version":"{}"}})",
                          version::current()));
  }
  const auto listed = json::parse(answer_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  const auto& tools = listed.at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].at("name"), "web_search");
  EXPECT_EQ(json_text::compact(tools[0].at("inputSchema").at("required")), R"(["query"])");
  // The schema itself tells clients that members it does not list are not accepted.
  EXPECT_EQ(tools[0].at("inputSchema").at("additionalProperties"), false);
}

TEST(SearchMcpMessages, SearchCommandsOfTheArguments) {
  // A recency is passed on only when it is a whole number of at least 0: 0 is kept, while 7.5, -1
  // and the string "7" are left out without an error. Domains that are not strings are dropped,
  // and when none remain the member is left out, so the search is not limited to an empty list.
  const struct {
    const char* arguments;
    const char* commands;
  } cases[] = {
      {R"({"recency_days":0,"domains":["a.dev",5]})",
       R"({"search_query":[{"q":"q","recency":0,"domains":["a.dev"]}],"response_length":"medium"})"},
      {R"({"recency_days":7.5,"domains":[]})", R"({"search_query":[{"q":"q"}],"response_length":"medium"})"},
      {R"({"recency_days":-1,"domains":[1,2]})",
       R"({"search_query":[{"q":"q"}],"response_length":"medium"})"},
      {R"({"recency_days":"7"})", R"({"search_query":[{"q":"q"}],"response_length":"medium"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text::compact(search_commands("q", json::parse(c.arguments).as_object())), c.commands)
        << c.arguments;
  }
  // Empty arguments give the plainest command: the query and the default response length.
  const auto body = search_request_body("gpt-x", "the query", search_commands("the query", {}));
  // The id differs from call to call, so only its length is checked: 36 characters, as in a UUID
  // written with hyphens.
  EXPECT_EQ(body.at("id").as_string().size(), 36u);
  json::object fixed = body;
  // Assigning to a member that exists keeps its place in the object, so the text below still
  // begins with the id.
  fixed["id"] = "ID";
  EXPECT_EQ(
      json_text::compact(fixed),
      R"({"id":"ID","model":"gpt-x","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"the query"}]}],)"
      R"("commands":{"search_query":[{"q":"the query"}],"response_length":"medium"},)"
      R"("settings":{"allowed_callers":["direct"],"external_web_access":true},"max_output_tokens":10000})");
}

TEST(SearchMcpMessages, AnswerOfASearchReply) {
  testing::EnglishHome english;
  // Blanks and line breaks around the output are trimmed, those inside it stay.
  EXPECT_EQ(answer_of(200, R"({"output":"  found it \n"})"), "found it");
  // A status of 200 does not make an answer: blank output, a missing output member and a body that
  // is not an object share one error.
  EXPECT_EQ(answer_of(200, R"({"output":"   "})").error(), "search returned no results");
  EXPECT_EQ(answer_of(200, R"({"results":[]})").error(), "search returned no results");
  EXPECT_EQ(answer_of(200, R"([1])").error(), "search returned no results");
  // Only the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(answer_of(200, "{").error().starts_with("failed to parse search response: "));
  // The body is longer than the error will carry: of its 1000 characters the message keeps the
  // first 300, after the status and its reason phrase.
  const std::string long_body(1000, 'x');
  const auto refused = answer_of(429, long_body);
  EXPECT_EQ(refused.error(), "upstream returned 429 Too Many Requests: " + std::string(300, 'x'));
}

}  // namespace
}  // namespace larkspan::tool_servers::search_mcp
