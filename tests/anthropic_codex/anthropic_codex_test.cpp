// The real Codex CLI through an Anthropic Messages provider: the mock answers a
// tool_use, Codex runs the command and sends its output back, which reaches the
// mock as a tool_result; the mock then answers text that Codex prints. Once with
// streamed replies and once with whole JSON replies to Codex's streamed requests.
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

constexpr std::string_view kToolMarker = "larkspan-anthropic-tool-ran";
constexpr std::string_view kFinalText = "The Anthropic road finished the tool turn";

bool has_tool_result(const SeenRequest& request) {
  return request.body.find("\"tool_result\"") != std::string::npos;
}

std::string event(std::string_view type, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, data);
}

/// A mock handler that answers only POSTs to the Messages API; whatever else Codex asks
/// for is refused as the API refuses an unknown path.
template <class Answer>
auto messages_only(Answer answer) {
  return [answer = std::move(answer)](const SeenRequest& request) {
    if (request.method != "POST" || request.target.find("/messages") == std::string::npos)
      return MockReply::json(404,
                             R"({"type":"error","error":{"type":"not_found_error","message":"not here"}})");
    return answer(request);
  };
}

MockReply tool_use_reply(bool streamed) {
  const std::string input = fmt::format(R"({{"cmd":"echo {}"}})", kToolMarker);
  if (!streamed) {
    json::object message{{"id", "msg_tool"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", "claude-sonnet-4-5"},
                         {"content", json::array{json::object{{"type", "tool_use"},
                                                              {"id", "toolu_cli"},
                                                              {"name", "exec_command"},
                                                              {"input", json::parse(input)}}}},
                         {"stop_reason", "tool_use"},
                         {"usage", json::object{{"input_tokens", 50}, {"output_tokens", 5}}}};
    return MockReply::json(200, json::serialize(message));
  }
  json::object delta{{"type", "content_block_delta"},
                     {"index", 0},
                     {"delta", json::object{{"type", "input_json_delta"}, {"partial_json", input}}}};
  return MockReply::sse({
      event(
          "message_start",
          R"({"type":"message_start","message":{"id":"msg_tool","model":"claude-sonnet-4-5","usage":{"input_tokens":50,"output_tokens":1}}})"),
      event(
          "content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_cli","name":"exec_command","input":{}}})"),
      event("content_block_delta", json::serialize(delta)),
      event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
      event("message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":5}})"),
      event("message_stop", R"({"type":"message_stop"})"),
  });
}

void run_tool_turn(bool streamed) {
  auto codex = codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  MainRoadFixture f;
  ASSERT_TRUE(settings::set_search_mcp({false}));
  MockUpstream mock;
  mock.set_handler(messages_only([streamed](const SeenRequest& request) {
    if (has_tool_result(request))
      return streamed ? MockReply::anthropic_stream(kFinalText) : MockReply::anthropic_json(kFinalText);
    return tool_use_reply(streamed);
  }));
  connect_provider(f, mock, {"Anthropic relay", "anthropic", "sk-ant-cli", "claude-sonnet-4-5"});
  auto output = run_codex_exec(
      f, {"--dangerously-bypass-approvals-and-sandbox", "run the echo command and report"}, *codex);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_NE(output->stdout_bytes.find(kFinalText), std::string::npos)
      << output->stdout_bytes << output->stderr_bytes;

  const auto seen = mock.requests();
  ASSERT_GE(seen.size(), 2u);  // the tool turn and its answer (other requests are refused)
  const SeenRequest* answered = nullptr;
  for (const auto& r : seen)
    if (has_tool_result(r)) answered = &r;
  ASSERT_NE(answered, nullptr);
  EXPECT_NE(answered->body.find(kToolMarker), std::string::npos) << answered->body;
  EXPECT_NE(answered->body.find(R"("tool_use_id":"toolu_cli")"), std::string::npos) << answered->body;
  EXPECT_NE(answered->body.find(R"("type":"tool_use","id":"toolu_cli")"), std::string::npos)
      << answered->body;
  EXPECT_TRUE(eventually([&] {
    return f.count(
               "SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 200 AND model = "
               "'claude-sonnet-4-5'") >= 2;
  }));
}

TEST(AnthropicCodex, ToolTurnWithStreamedReplies) { run_tool_turn(true); }
TEST(AnthropicCodex, ToolTurnWithWholeReplies) { run_tool_turn(false); }

// A completed reply with items that never get their done events: a thinking
// block the upstream did not sign, and a text block whose index the tool call
// then takes. Codex still runs the call and finishes the turn.
TEST(AnthropicCodex, ItemsLeftOpenInACompletedReplyDoNotStopTheTurn) {
  auto codex = codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  MainRoadFixture f;
  ASSERT_TRUE(settings::set_search_mcp({false}));
  MockUpstream mock;
  mock.set_handler(messages_only([](const SeenRequest& request) {
    if (has_tool_result(request)) return MockReply::anthropic_stream(kFinalText);
    json::object delta{
        {"type", "content_block_delta"},
        {"index", 1},
        {"delta", json::object{{"type", "input_json_delta"},
                               {"partial_json", fmt::format(R"({{"cmd":"echo {}"}})", kToolMarker)}}}};
    return MockReply::sse({
        event(
            "message_start",
            R"({"type":"message_start","message":{"id":"msg_open","model":"claude-sonnet-4-5","usage":{"input_tokens":50,"output_tokens":1}}})"),
        event(
            "content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
        event(
            "content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Planning."}})"),
        event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
        event("content_block_start",
              R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"),
        event(
            "content_block_delta",
            R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Running it."}})"),
        event(
            "content_block_start",
            R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_cli","name":"exec_command","input":{}}})"),
        event("content_block_delta", json::serialize(delta)),
        event("content_block_stop", R"({"type":"content_block_stop","index":1})"),
        event("message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":5}})"),
        event("message_stop", R"({"type":"message_stop"})"),
    });
  }));
  connect_provider(f, mock, {"Anthropic relay", "anthropic", "sk-ant-cli", "claude-sonnet-4-5"});
  auto output = run_codex_exec(
      f, {"--dangerously-bypass-approvals-and-sandbox", "run the echo command and report"}, *codex);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_NE(output->stdout_bytes.find(kFinalText), std::string::npos)
      << output->stdout_bytes << output->stderr_bytes;
  bool answered = false;
  for (const auto& r : mock.requests())
    answered = answered || (has_tool_result(r) && r.body.find(kToolMarker) != std::string::npos);
  EXPECT_TRUE(answered);
}

// An upstream error in the middle of a text block: the converted stream ends
// with a numbered response.failed and the message cut short left open, and
// Codex reports the upstream's own error text.
TEST(AnthropicCodex, AnUpstreamErrorMidTextReachesCodex) {
  auto codex = codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  MainRoadFixture f;
  ASSERT_TRUE(settings::set_search_mcp({false}));
  MockUpstream mock;
  mock.set_handler(messages_only([](const SeenRequest& request) {
    return MockReply::sse({
        event("message_start",
              R"({"type":"message_start","message":{"id":"msg_err","model":"claude-sonnet-4-5"}})"),
        event("content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
        event("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Partial"}})"),
        event(
            "error",
            R"({"type":"error","error":{"type":"invalid_request_error","message":"larkspan-upstream-refused-this"}})"),
    });
  }));
  connect_provider(f, mock, {"Anthropic relay", "anthropic", "sk-ant-cli", "claude-sonnet-4-5"});
  auto output = run_codex_exec(f, {"--dangerously-bypass-approvals-and-sandbox", "say hello"}, *codex);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_NE((output->stdout_bytes + output->stderr_bytes).find("larkspan-upstream-refused-this"),
            std::string::npos)
      << output->stdout_bytes << output->stderr_bytes;
}

}  // namespace
}  // namespace larkspan::testing
