// A provider's reply that nests deeper than the proxy parses, in every upstream format,
// whole and streamed: the client gets what its road can give (a passthrough relays the
// bytes, a conversion that cannot read the reply fails with the depth named), and the
// request always leaves exactly one request-log row that says what happened.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <string>
#include <vector>

#include "database/request_writes.hpp"
#include "support/takeover/main_road_fixture.hpp"
#include "support/takeover/provider_road.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;

/// A JSON object nesting `levels` levels: {"a":{"a":...1...}}.
std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  return text + "1" + std::string(static_cast<std::size_t>(levels), '}');
}

const std::string kDeep = nested(300);

/// What every row and every failing answer names.
constexpr std::string_view kDepthWords = "nests deeper than 256 levels";

std::string sse_event(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

std::string chat_data(std::string_view data) { return fmt::format("data: {}\n\n", data); }

struct DeepCase {
  const char* label;
  const char* api_format;
  const char* model;
  bool stream;
  MockReply reply;
  int client_status;
  /// Found in the client's answer.
  std::string answer_has;
  int row_status;
  /// Found in the row's error message (empty: the row has none, it is priced).
  std::string row_error_has;
  std::int64_t row_input_tokens;
};

std::vector<DeepCase> deep_cases() {
  const std::string responses_whole =
      R"({"id":"resp_deep","object":"response","status":"completed","model":"gpt-test","metadata":)" + kDeep +
      R"(,"output":[{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"deep"}]}],)"
      R"("usage":{"input_tokens":7,"output_tokens":3,"total_tokens":10}})";
  const std::vector<std::string> responses_stream = {
      sse_event(
          "response.created",
          R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_deep","status":"in_progress","output":[]}})"),
      sse_event(
          "response.output_text.delta",
          R"({"type":"response.output_text.delta","sequence_number":1,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"deep"})"),
      sse_event(
          "response.completed",
          R"({"type":"response.completed","sequence_number":2,"response":{"id":"resp_deep","status":"completed","model":"gpt-test","metadata":)" +
              kDeep + R"(,"output":[],"usage":{"input_tokens":7,"output_tokens":3,"total_tokens":10}}})"),
  };
  // A vendor that sends a tool call's arguments as an object rather than as text.
  const std::string chat_whole =
      R"({"id":"chatcmpl-deep","object":"chat.completion","model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"exec_command","arguments":)" +
      kDeep +
      R"(}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})";
  const std::vector<std::string> chat_stream = {
      chat_data(
          R"({"id":"chatcmpl-deep","model":"gpt-test","choices":[{"index":0,"delta":{"role":"assistant","content":"thinking it over"},"finish_reason":null}]})"),
      chat_data(
          R"({"id":"chatcmpl-deep","model":"gpt-test","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"exec_command","arguments":)" +
          kDeep + R"(}}]},"finish_reason":"tool_calls"}]})"),
      chat_data(
          R"({"id":"chatcmpl-deep","model":"gpt-test","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})"),
      "data: [DONE]\n\n",
  };
  const std::string anthropic_whole =
      R"({"id":"msg_deep","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"tool_use","id":"toolu_1","name":"exec_command","input":)" +
      kDeep + R"(}],"stop_reason":"tool_use","usage":{"input_tokens":7,"output_tokens":3}})";
  const std::string message_start =
      R"({"type":"message_start","message":{"id":"msg_deep","model":"claude-sonnet-4-5","usage":{"input_tokens":7,"output_tokens":1}}})";
  const std::string message_delta =
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":3}})";
  // A relay that sends the whole tool input in the block's start.
  const std::vector<std::string> anthropic_stream = {
      sse_event("message_start", message_start),
      sse_event(
          "content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"exec_command","input":)" +
              kDeep + "}}"),
      sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
      sse_event("message_delta", message_delta),
      sse_event("message_stop", R"({"type":"message_stop"})"),
  };
  // The tool input streamed as text pieces: every event reads, the input does not.
  const std::vector<std::string> anthropic_deltas = {
      sse_event("message_start", message_start),
      sse_event(
          "content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"exec_command","input":{}}})"),
      sse_event("content_block_delta",
                json::serialize(json::object{
                    {"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", json::object{{"type", "input_json_delta"}, {"partial_json", kDeep}}}})),
      sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
      sse_event("message_delta", message_delta),
      sse_event("message_stop", R"({"type":"message_stop"})"),
  };
  const std::string depth(kDepthWords);
  return {
      {"Responses, whole", "openai_responses", "gpt-test", false, MockReply::json(200, responses_whole), 200,
       responses_whole, 200, "its usage could not be read", 0},
      {"Responses, streamed", "openai_responses", "gpt-test", true, MockReply::sse(responses_stream), 200,
       kDeep, 200, "its usage could not be read", 0},
      {"Chat Completions, whole", "openai_chat", "gpt-test", false, MockReply::json(200, chat_whole), 422,
       depth, 422, depth, 0},
      {"Chat Completions, streamed", "openai_chat", "gpt-test", true, MockReply::sse(chat_stream), 200,
       "response.failed", 502, depth, 0},
      {"Anthropic, whole", "anthropic", "claude-sonnet-4-5", false, MockReply::json(200, anthropic_whole),
       422, depth, 422, depth, 0},
      {"Anthropic, streamed", "anthropic", "claude-sonnet-4-5", true, MockReply::sse(anthropic_stream), 200,
       "response.failed", 502, depth, 0},
      // The call is dropped for a message asking the model to retry in smaller parts; the
      // reply itself read, so its row is priced.
      {"Anthropic, streamed input pieces", "anthropic", "claude-sonnet-4-5", true,
       MockReply::sse(anthropic_deltas), 200, "response.completed", 200, "", 7},
  };
}

/// Waits until every request write queued before now has ended.
void wait_for_queued_writes(const std::shared_ptr<database::Database>& db) {
  std::promise<void> ended;
  auto done = ended.get_future();
  database::queue_write(
      db, [](database::Database&) {}, [&ended] { ended.set_value(); });
  done.wait();
}

TEST(DeepReply, EveryFormatAnswersAndLeavesOneRowSayingWhatHappened) {
  for (const auto& c : deep_cases()) {
    SCOPED_TRACE(c.label);
    MainRoadFixture f;
    MockUpstream mock;
    mock.set_reply(c.reply);
    const auto url = connect_provider(f, mock, {"Deep relay", c.api_format, "sk-deep", c.model});
    const std::string tools =
        R"("tools":[{"type":"function","name":"exec_command","parameters":{"type":"object"}}])";
    const auto answer = post_responses(url, fmt::format(R"({{"model":"{}",{}{},"input":"go deep"}})", c.model,
                                                        c.stream ? R"("stream":true,)" : "", tools));
    EXPECT_EQ(answer.status, c.client_status) << answer.body.substr(0, 2000);
    EXPECT_NE(answer.body.find(c.answer_has), std::string::npos) << answer.body.substr(0, 2000);

    ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") >= 1; }));
    wait_for_queued_writes(f.takeover.db());
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM proxy_request_logs"), 1);
    EXPECT_EQ(f.count("SELECT status_code FROM proxy_request_logs"), c.row_status);
    EXPECT_EQ(f.count("SELECT is_streaming FROM proxy_request_logs"), c.stream ? 1 : 0);
    EXPECT_EQ(f.count("SELECT input_tokens FROM proxy_request_logs"), c.row_input_tokens);
    const auto error = f.text("SELECT COALESCE(error_message, '') FROM proxy_request_logs");
    if (c.row_error_has.empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_NE(error.find(c.row_error_has), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace larkspan::testing
