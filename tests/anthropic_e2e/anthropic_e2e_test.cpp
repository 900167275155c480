// The Anthropic road end to end: Codex requests through the real proxy to a mock
// Anthropic Messages provider on loopback, converted both ways, with the request
// log priced from the converted usage.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "base/support/event_bus.hpp"
#include "database/protected_text.hpp"
#include "proxy/convert/anthropic/carriers.hpp"
#include "proxy/core/sse.hpp"
#include "support/log_capture.hpp"
#include "support/sse_client.hpp"
#include "support/takeover/provider_road.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kModel = "claude-sonnet-4-5";
constexpr std::string_view kKey = "sk-ant-mock";

std::string anthropic_event(std::string_view data) {
  auto v = json::parse(data);
  return fmt::format("event: {}\ndata: {}\n\n", std::string_view(v.at("type").as_string()), data);
}

struct Frame {
  std::string event;
  json::value data;
};

std::vector<Frame> frames_of(std::string_view text) {
  std::vector<Frame> out;
  for (auto e : proxy::sse::split_events(text).first) {
    auto block = proxy::sse::parse_sse_block(e);
    if (block && block->event) out.push_back({*block->event, json::parse(block->data)});
  }
  return out;
}

/// A fixture with one Anthropic provider whose key goes in x-api-key.
class AnthropicRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto lock = f.takeover.db()->lock();
      ASSERT_TRUE(
          lock->exec("INSERT OR REPLACE INTO model_pricing VALUES ('claude-sonnet-4-5','Claude Sonnet "
                     "4.5','3','15','0.3','3.75')"));
    }
    url = connect_provider(f, mock,
                           {"Anthropic relay", "anthropic", std::string(kKey), std::string(kModel),
                            [](app_config::Provider& provider) {
                              if (!provider.meta) provider.meta.emplace();
                              provider.meta->api_key_field = "ANTHROPIC_API_KEY";
                            }});
  }

  MainRoadFixture f;
  MockUpstream mock;
  std::string url;
};

TEST_F(AnthropicRoad, RequestsReachTheProviderAsMessagesAndWholeRepliesComeBackAsResponses) {
  mock.set_reply(MockReply::json(
      200,
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Hello from Anthropic"}],"stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":100,"cache_creation_input_tokens":5}})"));
  auto answer = post_responses(
      url,
      R"({"model":"claude-sonnet-4-5","reasoning":{"effort":"high"},"temperature":0.7,"input":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(answer.status, 200) << answer.body;

  ASSERT_EQ(mock.request_count(), 1u);
  const auto seen = mock.requests()[0];
  EXPECT_NE(seen.target.find("/v1/messages"), std::string::npos) << seen.target;
  EXPECT_NE(seen.body.find(R"("max_tokens":8192,"thinking":{"type":"enabled","budget_tokens":4096})"),
            std::string::npos)
      << seen.body;
  EXPECT_EQ(seen.body.find("temperature"), std::string::npos) << seen.body;
  EXPECT_EQ(seen.header("x-api-key").value_or(""), kKey);
  EXPECT_FALSE(seen.header("authorization"));
  EXPECT_EQ(seen.header_count("anthropic-version"), 1u);

  auto response = json::parse(answer.body);
  EXPECT_EQ(response.at("id").as_string(), "resp_msg_1");
  EXPECT_EQ(response.at("output").at(0).at("content").at(0).at("text").as_string(), "Hello from Anthropic");
  EXPECT_EQ(response.at("usage").at("input_tokens").as_int64(), 115);
  EXPECT_EQ(response.at("usage").at("total_tokens").as_int64(), 135);

  ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }));
  EXPECT_EQ(f.text("SELECT model FROM proxy_request_logs"), kModel);
  EXPECT_EQ(f.count("SELECT output_tokens FROM proxy_request_logs"), 20);
  EXPECT_EQ(f.count("SELECT cache_read_tokens FROM proxy_request_logs"), 100);
  EXPECT_EQ(f.count("SELECT cache_creation_tokens FROM proxy_request_logs"), 5);
  EXPECT_NE(f.text("SELECT total_cost_usd FROM proxy_request_logs"), "0");
}

// The custom connection in the Anthropic format sends its key as the Messages API takes it, also
// when it was saved before it carried its key field (read as it is stored, not rewritten).
TEST(AnthropicConnection, TheKeyGoesInXApiKeyAlsoForAConnectionSavedBefore) {
  const struct {
    const char* label;
    std::function<void(app_config::Provider&)> adjust;
  } cases[] = {
      {"saved now", {}},
      {"saved before the key field",
       [](app_config::Provider& provider) {
         ASSERT_TRUE(provider.meta);
         provider.meta->api_key_field.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MainRoadFixture f;
    MockUpstream mock;
    mock.set_reply(MockReply::json(
        200,
        R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})"));
    const auto url = connect_provider(
        f, mock, {"Anthropic gateway", "anthropic", std::string(kKey), std::string(kModel), c.adjust});
    auto answer = post_responses(url, R"({"model":"claude-sonnet-4-5","input":"hi"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(mock.request_count(), 1u);
    const auto seen = mock.requests()[0];
    EXPECT_EQ(seen.header("x-api-key").value_or(""), kKey);
    EXPECT_FALSE(seen.header("authorization"));
    const auto stored =
        database::unprotect_text(f.text("SELECT meta FROM providers WHERE id = 'custom-codex-connection'"))
            .value_or("");
    EXPECT_EQ(stored.find("\"apiKeyField\":\"ANTHROPIC_API_KEY\"") != std::string::npos, c.adjust == nullptr)
        << stored;
  }
}

TEST_F(AnthropicRoad, BlankInputIsRefusedAndNothingIsSent) {
  auto answer = post_responses(url, R"({"model":"claude-sonnet-4-5","input":"   "})");
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_NE(answer.body.find("cannot convert Codex request: empty messages"), std::string::npos)
      << answer.body;
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST_F(AnthropicRoad, AnErrorEnvelopeIsAFormatConversionError) {
  mock.set_reply(
      MockReply::json(200, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  auto answer = post_responses(url, R"({"model":"claude-sonnet-4-5","input":"hi"})");
  EXPECT_EQ(answer.status, 422) << answer.body;
  EXPECT_NE(answer.body.find("Anthropic upstream returned a 2xx error envelope"), std::string::npos)
      << answer.body;
  EXPECT_NE(answer.body.find("overloaded_error: Overloaded"), std::string::npos) << answer.body;
}

// A whole reply that is neither JSON nor an event stream fails with the parse error and a
// summary of the body, never the body itself.
TEST_F(AnthropicRoad, AnUnparsableWholeReplyNamesTheParseErrorAndSummarisesTheBody) {
  mock.set_reply(MockReply::json(200, "secret-looking text, not JSON"));
  auto answer = post_responses(url, R"({"model":"claude-sonnet-4-5","input":"hi"})");
  EXPECT_GE(answer.status, 400) << answer.body;
  EXPECT_NE(answer.body.find("Failed to parse upstream anthropic response: "), std::string::npos)
      << answer.body;
  EXPECT_NE(answer.body.find("content omitted"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("secret-looking"), std::string::npos) << answer.body;
}

// An unmarked event stream answering a whole request is aggregated into one reply.
TEST_F(AnthropicRoad, AnUnmarkedEventStreamIsAggregated) {
  const std::string events =
      anthropic_event(
          R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"usage":{"input_tokens":5,"output_tokens":0}}})") +
      anthropic_event(
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
      anthropic_event(
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"aggregated hello"}})") +
      anthropic_event(R"({"type":"content_block_stop","index":0})") +
      anthropic_event(
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})") +
      anthropic_event(R"({"type":"message_stop"})");
  mock.set_reply(MockReply::json(200, events));
  LogCapture log;
  auto answer = post_responses(url, R"({"model":"claude-sonnet-4-5","input":"hi"})");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("aggregated hello"), std::string::npos) << answer.body;
  EXPECT_TRUE(
      log.contains("[Codex] Upstream returned an unmarked Anthropic SSE body, falling back to aggregation"))
      << log.text();
}

// The converted reply, its row and its turn-cost are the same whichever line ends the Anthropic
// upstream's stream uses: a complete reply is never read as one cut short.
TEST_F(AnthropicRoad, EveryLineEndOfTheUpstreamGivesTheSameReplyRowAndTurnCost) {
  const std::vector<std::string> lf = {
      anthropic_event(
          R"({"type":"message_start","message":{"id":"msg_l","model":"claude-sonnet-4-5","usage":{"input_tokens":2000,"output_tokens":1}}})"),
      anthropic_event(
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      anthropic_event(
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"),
      anthropic_event(
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"),
      anthropic_event(R"({"type":"content_block_stop","index":0})"),
      anthropic_event(
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":500}})"),
      anthropic_event(R"({"type":"message_stop"})"),
  };
  larkspan::EventRecorder events;
  std::int64_t n = 0;
  for (const auto& [name, chunks] : line_end_forms(lf)) {
    SCOPED_TRACE(name);
    // A reply id of its own: the request log keeps one row per reply.
    MockReply reply = MockReply::sse(replaced(chunks, "\"msg_l\"", fmt::format("\"msg_l{}\"", n)));
    reply.delay_between_chunks = 10ms;  // separate reads on the proxy's side
    mock.set_reply(reply);
    const std::string thread = fmt::format("0190a5c3-1111-4222-8333-4444555566{:02}", n);
    auto answer = post_turn(url, R"({"model":"claude-sonnet-4-5","stream":true,"input":"hi"})", thread);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto frames = frames_of(answer.body);
    std::vector<std::string> names;
    for (const auto& frame : frames) names.push_back(frame.event);
    EXPECT_EQ(names, (std::vector<std::string>{"response.created", "response.in_progress",
                                               "response.output_item.added", "response.content_part.added",
                                               "response.output_text.delta", "response.output_text.delta",
                                               "response.output_text.done", "response.content_part.done",
                                               "response.output_item.done", "response.completed"}))
        << answer.body;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().data.at("response").at("output").at(0).at("content").at(0).at("text"), "Hello");
    ++n;
    ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == n; }));
    // 2000 x 3 + 500 x 15 per million tokens
    EXPECT_EQ(
        f.text("SELECT status_code || '|' || input_tokens || '|' || output_tokens || '|' || total_cost_usd "
               "FROM proxy_request_logs ORDER BY rowid DESC LIMIT 1"),
        "200|2000|500|0.0135");
    ASSERT_TRUE(eventually([&] { return turn_cost_announced(events, thread); }));
  }
}

// A stream whose usage counts are all zero records nothing, and says so in the Anthropic
// path's own words.
TEST_F(AnthropicRoad, AStreamWithAllZeroUsageIsNotRecorded) {
  mock.set_reply(MockReply::sse({
      anthropic_event(
          R"({"type":"message_start","message":{"id":"msg_z","model":"claude-sonnet-4-5","usage":{"input_tokens":0,"output_tokens":0}}})"),
      anthropic_event(
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      anthropic_event(
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"free"}})"),
      anthropic_event(R"({"type":"content_block_stop","index":0})"),
      anthropic_event(
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":0}})"),
      anthropic_event(R"({"type":"message_stop"})"),
  }));
  LogCapture log;
  auto answer = post_responses(url, R"({"model":"claude-sonnet-4-5","stream":true,"input":"hi"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("response.completed"), std::string::npos) << answer.body;
  ASSERT_TRUE(eventually([&] {
    return log.contains(
        "[Codex] Anthropic streaming response usage is all-zero or missing, skipping usage recording");
  })) << log.text();
  EXPECT_FALSE(log.contains("usage 全 0 或缺失")) << log.text();
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM proxy_request_logs"), 0);
}

TEST_F(AnthropicRoad, AnUpstreamErrorMidStreamReachesTheClientAsTheNumberedLastEvent) {
  mock.set_reply(MockReply::sse({
      anthropic_event(R"({"type":"message_start","message":{"id":"msg_e","model":"claude-sonnet-4-5"}})"),
      anthropic_event(
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      anthropic_event(
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Partial"}})"),
      anthropic_event(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
  }));
  auto answer = post_responses(url, R"({"model":"claude-sonnet-4-5","stream":true,"input":"hi"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto frames = frames_of(answer.body);
  ASSERT_FALSE(frames.empty()) << answer.body;
  // A strict client checks every event's number in the stream, counted from 0.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto* number = frames[i].data.as_object().if_contains("sequence_number");
    EXPECT_TRUE(number && number->is_number() && number->to_number<std::size_t>() == i) << frames[i].event;
  }
  std::vector<std::string> names;
  for (const auto& frame : frames) names.push_back(frame.event);
  EXPECT_EQ(names, (std::vector<std::string>{"response.created", "response.in_progress",
                                             "response.output_item.added", "response.content_part.added",
                                             "response.output_text.delta", "response.failed"}))
      << answer.body;
  EXPECT_EQ(json::serialize(frames.back().data.at("response").at("error")),
            R"({"message":"Overloaded","type":"overloaded_error"})");
  // The message cut short is left open: nothing reports it completed.
  EXPECT_TRUE(frames.back().data.at("response").at("output").as_array().empty());
}

TEST_F(AnthropicRoad, StreamedToolTurnAndItsContinuation) {
  mock.set_reply(MockReply::sse({
      anthropic_event(
          R"({"type":"message_start","message":{"id":"msg_s","model":"claude-sonnet-4-5","usage":{"input_tokens":10,"output_tokens":1}}})"),
      anthropic_event(
          R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
      anthropic_event(
          R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Two calls."}})"),
      anthropic_event(
          R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig-xyz"}})"),
      anthropic_event(R"({"type":"content_block_stop","index":0})"),
      anthropic_event(
          R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"),
      anthropic_event(
          R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Running both."}})"),
      anthropic_event(R"({"type":"content_block_stop","index":1})"),
      anthropic_event(
          R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"exec_command","input":{}}})"),
      anthropic_event(
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":\"ls\"}"}})"),
      anthropic_event(R"({"type":"content_block_stop","index":2})"),
      anthropic_event(
          R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_2","name":"exec_command","input":{}}})"),
      anthropic_event(
          R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":\"pwd\"}"}})"),
      anthropic_event(R"({"type":"content_block_stop","index":3})"),
      anthropic_event(
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":30}})"),
      anthropic_event(R"({"type":"message_stop"})"),
  }));
  const std::string tools =
      R"("tools":[{"type":"function","name":"exec_command","parameters":{"type":"object","properties":{"cmd":{"type":"string"}}}}])";
  auto first =
      post_responses(url, R"({"model":"claude-sonnet-4-5","stream":true,"reasoning":{"effort":"high"},)" +
                              tools + R"(,"input":[{"role":"user","content":"list"}]})");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto frames = frames_of(first.body);
  ASSERT_FALSE(frames.empty()) << first.body;
  EXPECT_EQ(frames.front().event, "response.created");
  EXPECT_EQ(frames.back().event, "response.completed");
  json::array done_items;
  std::size_t added = 0;
  for (const auto& frame : frames) {
    if (frame.event == "response.output_item.added") ++added;
    if (frame.event == "response.output_item.done") done_items.push_back(frame.data.at("item"));
  }
  ASSERT_EQ(done_items.size(), 4u) << first.body;
  EXPECT_EQ(added, 4u);
  EXPECT_EQ(done_items[0].at("type").as_string(), "reasoning");
  EXPECT_EQ(done_items[1].at("type").as_string(), "message");
  EXPECT_EQ(done_items[2].at("call_id").as_string(), "toolu_1");
  EXPECT_EQ(done_items[3].at("arguments").as_string(), R"({"cmd":"pwd"})");
  ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }));
  EXPECT_EQ(f.count("SELECT output_tokens FROM proxy_request_logs"), 30);

  // The next turn replays the items with the tool outputs.
  mock.set_reply(MockReply::anthropic_stream("Both done."));
  json::array input{json::object{{"role", "user"}, {"content", "list"}}};
  for (auto& item : done_items) input.push_back(item);
  input.push_back(
      json::object{{"type", "function_call_output"}, {"call_id", "toolu_1"}, {"output", "a.txt"}});
  input.push_back(
      json::object{{"type", "function_call_output"}, {"call_id", "toolu_2"}, {"output", "/work"}});
  json::object second_request =
      json::parse(R"({"model":"claude-sonnet-4-5","stream":true,"reasoning":{"effort":"high"},)" + tools +
                  "}")
          .as_object();
  second_request["input"] = std::move(input);
  auto second = post_responses(url, json::serialize(second_request));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body.find("Both done."), std::string::npos) << second.body;

  ASSERT_EQ(mock.request_count(), 2u);
  auto sent = json::parse(mock.requests()[1].body);
  const auto& messages = sent.at("messages").as_array();
  ASSERT_EQ(messages.size(), 3u) << mock.requests()[1].body;
  const auto& assistant = messages[1].at("content").as_array();
  EXPECT_EQ(json::serialize(assistant[0]),
            R"({"type":"thinking","thinking":"Two calls.","signature":"sig-xyz"})");
  EXPECT_EQ(assistant[1].at("type").as_string(), "text");
  EXPECT_EQ(assistant[2].at("id").as_string(), "toolu_1");
  EXPECT_EQ(
      json::serialize(messages[2].at("content")),
      R"([{"type":"tool_result","tool_use_id":"toolu_1","content":"a.txt"},{"type":"tool_result","tool_use_id":"toolu_2","content":"/work","cache_control":{"type":"ephemeral"}}])");
  // Thinking stays on: the history ends with results of a turn that had its thinking block.
  EXPECT_EQ(sent.at("thinking").at("type").as_string(), "enabled");
}

// Tool arguments nest far deeper than a JSON parser's usual default: a call whose input
// nests 40 levels reaches Codex whole, from a whole reply and from a streamed one alike.
TEST_F(AnthropicRoad, DeeplyNestedToolInputReachesCodexWhole) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += R"({"a":)";
  deep += "1" + std::string(40, '}');
  const std::string whole_message =
      R"({"id":"msg_d","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"tool_use","id":"toolu_d","name":"exec_command","input":)" +
      deep + R"(}],"stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":4}})";
  const std::string delta = json::serialize(
      json::object{{"type", "content_block_delta"},
                   {"index", 0},
                   {"delta", json::object{{"type", "input_json_delta"}, {"partial_json", deep}}}});
  const std::vector<std::string> streamed = {
      anthropic_event(
          R"({"type":"message_start","message":{"id":"msg_d","model":"claude-sonnet-4-5","usage":{"input_tokens":3,"output_tokens":1}}})"),
      anthropic_event(
          R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_d","name":"exec_command","input":{}}})"),
      anthropic_event(delta),
      anthropic_event(R"({"type":"content_block_stop","index":0})"),
      anthropic_event(
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":4}})"),
      anthropic_event(R"({"type":"message_stop"})"),
  };
  const std::string tools =
      R"("tools":[{"type":"function","name":"exec_command","parameters":{"type":"object"}}])";
  const struct {
    const char* label;
    MockReply reply;
    bool stream;
  } cases[] = {
      {"whole reply", MockReply::json(200, whole_message), false},
      {"streamed reply", MockReply::sse(streamed), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    mock.set_reply(c.reply);
    auto answer =
        post_responses(url, std::string(R"({"model":"claude-sonnet-4-5",)") +
                                (c.stream ? R"("stream":true,)" : "") + tools + R"(,"input":"go deep"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    json::value call;
    if (c.stream) {
      for (const auto& frame : frames_of(answer.body))
        if (frame.event == "response.output_item.done") call = frame.data.at("item");
    } else {
      call = json::parse(answer.body).at("output").at(0);
    }
    ASSERT_TRUE(call.is_object()) << answer.body;
    EXPECT_EQ(call.at("type").as_string(), "function_call") << answer.body;
    EXPECT_EQ(call.at("arguments").as_string(), deep);
  }
}

}  // namespace
}  // namespace larkspan::testing
