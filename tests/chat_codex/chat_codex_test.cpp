// The real Codex CLI through a Chat Completions provider: the mock answers a
// function call, Codex runs the tool and sends its output back as a "tool"
// message, the mock answers text, and Codex prints it; streamed and whole.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "settings/accessors.hpp"
#include "support/codex_cli.hpp"
#include "support/takeover/provider_road.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Contains no quotes or backslashes, as the streamed reply pastes it into JSON text unescaped.
constexpr std::string_view kFinal = "The tool has run through the Chat provider";

// Tells the two halves of the turn apart. A request without a messages array counts as the first
// half; a message without a role makes at() throw.
bool has_tool_message(const json::value& request) {
  const auto* messages = request.as_object().if_contains("messages");
  if (messages == nullptr || !messages->is_array()) return false;
  for (const auto& m : messages->as_array()) {
    if (m.at("role") == "tool") return true;
  }
  return false;
}

// Searches for the path inside the target, so a route prefix or a query does not matter.
bool is_chat_request(const SeenRequest& seen) {
  return seen.method == "POST" && seen.target.find("/chat/completions") != std::string::npos;
}

// The shell tool Codex offers (its name differs between versions).
std::string shell_tool(const json::value& request) {
  // The first known name in the offered list wins. Chat requests nest the name under "function",
  // and at() throws if the proxy sent a tool in another form. With no list or no match the
  // fallback below is used.
  if (const auto* tools = request.as_object().if_contains("tools")) {
    for (const auto& t : tools->as_array()) {
      std::string name(t.at("function").at("name").as_string());
      if (name == "exec_command" || name == "shell" || name == "local_shell") return name;
    }
  }
  return "exec_command";
}

// Chooses the reply from the request alone, with no counter: without a tool message it asks for
// the tool, with one it gives the final text. A repeated request therefore gets the same answer
// again.
MockReply answer(const SeenRequest& seen, bool streamed) {
  if (!is_chat_request(seen)) return MockReply::json(404, R"({"error":{"message":"not here"}})");
  const auto request = json::parse(seen.body);
  if (!has_tool_message(request)) {
    const std::string name = shell_tool(request);
    // The argument shape follows the tool: exec_command takes one command string, the other shell
    // tools take an array of words.
    const std::string args = name == "exec_command" ? R"({"cmd":"echo chat-tool-ran"})"
                                                    : R"({"command":["echo","chat-tool-ran"]})";
    // The whole reply carries the arguments as one JSON string inside the call, not as a nested
    // object, which is how the Chat format defines them.
    if (!streamed) {
      json::object call{{"id", "call_1"},
                        {"type", "function"},
                        {"function", json::object{{"name", name}, {"arguments", args}}}};
      json::object reply{
          {"id", "chatcmpl-1"},
          {"model", "gpt-test"},
          {"choices", json::array{json::object{{"message", json::object{{"role", "assistant"},
                                                                        {"content", nullptr},
                                                                        {"tool_calls", json::array{call}}}},
                                               {"finish_reason", "tool_calls"}}}}};
      return MockReply::json(200, json::serialize(reply));
    }
    // Cuts the arguments in the middle of a value, so neither part is valid JSON by itself. For
    // exec_command the 28 characters split into {"cmd":"echo c and hat-tool-ran"}, and only the
    // joined text can be parsed.
    const std::string half = args.substr(0, args.size() / 2);
    const std::string rest = args.substr(args.size() / 2);
    // finish is pasted in as raw JSON, so callers pass null bare and a real reason with its own
    // quotes.
    auto delta = [](const json::value& d, std::string_view finish) {
      return fmt::format(
          R"(data: {{"id":"chatcmpl-1","model":"gpt-test","choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})"
          "\n\n",
          json::serialize(d), finish);
    };
    // The first chunk gives the id and the name with empty arguments; the two after it carry only
    // the index. The proxy must use that index to attach both fragments to call_1.
    return MockReply::sse({
        delta(
            json::parse(fmt::format(
                R"({{"tool_calls":[{{"index":0,"id":"call_1","type":"function","function":{{"name":"{}","arguments":""}}}}]}})",
                name)),
            "null"),
        delta(
            json::object{{"tool_calls", json::array{json::object{
                                            {"index", 0}, {"function", json::object{{"arguments", half}}}}}}},
            "null"),
        delta(
            json::object{{"tool_calls", json::array{json::object{
                                            {"index", 0}, {"function", json::object{{"arguments", rest}}}}}}},
            "\"tool_calls\""),
        "data: [DONE]\n\n",
    });
  }
  // The tool output has arrived, so this reply ends the turn. Only the whole form reports usage;
  // the streamed one below has none.
  if (!streamed) {
    json::object reply{{"id", "chatcmpl-2"},
                       {"model", "gpt-test"},
                       {"choices", json::array{json::object{
                                       {"message", json::object{{"role", "assistant"}, {"content", kFinal}}},
                                       {"finish_reason", "stop"}}}},
                       {"usage", json::object{{"prompt_tokens", 10}, {"completion_tokens", 5}}}};
    return MockReply::json(200, json::serialize(reply));
  }
  return MockReply::sse({
      fmt::format(
          R"(data: {{"id":"chatcmpl-2","model":"gpt-test","choices":[{{"index":0,"delta":{{"content":"{}"}},"finish_reason":"stop"}}]}})"
          "\n\n",
          kFinal),
      "data: [DONE]\n\n",
  });
}

// A skip or a failed ASSERT returns from this function only, so the tests that call it do nothing
// afterwards. ASSERT also requires the void return type.
void run_turn(bool streamed) {
  auto codex = codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  MainRoadFixture f;
  ASSERT_TRUE(settings::set_search_mcp({false}));
  MockUpstream mock;
  // The handler is stored and called for each request, so it takes the flag by value.
  mock.set_handler([streamed](const SeenRequest& seen) { return answer(seen, streamed); });
  connect_provider(f, mock, {"Chat relay", "openai_chat", "sk-chat-secret"});
  // Blocks until Codex has exited, so both output streams are complete when they are searched.
  auto output = run_codex_exec(f, {"run the echo tool"}, *codex);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_NE(output->stdout_bytes.find(kFinal), std::string::npos)
      << output->stdout_bytes << output->stderr_bytes;

  // Codex may also ask for other paths, which get a 404 from the handler; those must not count as
  // turns.
  std::vector<SeenRequest> requests;
  for (auto& r : mock.requests()) {
    if (is_chat_request(r)) requests.push_back(std::move(r));
  }
  // One request brings the tool call and one returns its output. More are allowed, since nothing
  // here fixes how many Codex makes.
  ASSERT_GE(requests.size(), 2u) << output->stderr_bytes;
  bool tool_message = false;
  for (const auto& r : requests) {
    // The provider's own key must be on every chat request, not just on the first.
    EXPECT_EQ(r.header("authorization").value_or(""), "Bearer sk-chat-secret");
    EXPECT_EQ(r.body.find("FHJLX_BVRKMKC"), std::string::npos);
    for (const auto& [name, value] : r.headers)
      EXPECT_EQ(value.find("FHJLX_BVRKMKC"), std::string::npos) << name;
    const auto body = json::parse(r.body);
    for (const auto& m : body.at("messages").as_array()) {
      // Matching call_1 as well as the role proves that the output went back to the call the mock
      // made, with its id intact through both conversions.
      if (m.at("role") == "tool" && m.at("tool_call_id") == "call_1") tool_message = true;
    }
  }
  EXPECT_TRUE(tool_message) << requests.back().body;
}

TEST(ChatCodex, ToolTurnThroughAStreamedChatProvider) { run_turn(true); }
TEST(ChatCodex, ToolTurnThroughAWholeChatProvider) { run_turn(false); }

// An error chunk after text and an announced call: the converted stream ends
// with a numbered response.failed, the message and the call left open, and
// Codex reports the upstream's own error text.
TEST(ChatCodex, AnUpstreamErrorAfterTextReachesCodex) {
  auto codex = codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  MainRoadFixture f;
  ASSERT_TRUE(settings::set_search_mcp({false}));
  MockUpstream mock;
  // The stream is a text delta, the opening of a call whose arguments stop after one brace, and
  // then the error. It has no finish reason and no [DONE], so the error is the only sign of how it
  // ended.
  mock.set_handler([](const SeenRequest& seen) {
    if (!is_chat_request(seen)) return MockReply::json(404, R"({"error":{"message":"not here"}})");
    return MockReply::sse({
        R"(data: {"id":"chatcmpl-3","model":"gpt-test","choices":[{"index":0,"delta":{"content":"Partial"},"finish_reason":null}]})"
        "\n\n",
        R"(data: {"id":"chatcmpl-3","model":"gpt-test","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_9","function":{"name":"exec_command","arguments":"{"}}]},"finish_reason":null}]})"
        "\n\n",
        R"(data: {"error":{"message":"larkspan-chat-upstream-refused-this","type":"invalid_request_error"}})"
        "\n\n",
    });
  });
  connect_provider(f, mock, {"Chat relay", "openai_chat", "sk-chat-secret"});
  auto output = run_codex_exec(f, {"say hello"}, *codex);
  ASSERT_TRUE(output) << output.error().message;
  // Both streams are joined because the test does not care which of them Codex uses for the error,
  // only that the upstream's words survive.
  EXPECT_NE((output->stdout_bytes + output->stderr_bytes).find("larkspan-chat-upstream-refused-this"),
            std::string::npos)
      << output->stdout_bytes << output->stderr_bytes;
}

}  // namespace
}  // namespace larkspan::testing
