// An Anthropic provider on loopback that sends large and hostile streams,
// through the real proxy: many events larger than the parser's first block, a
// character split between two events, a block index used twice, a tool call
// with a name that is not a string, white space without end, text without end,
// and a client that leaves while the upstream only pings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "proxy/usage/parser.hpp"
#include "support/raw_client.hpp"
#include "support/takeover/provider_road.hpp"

namespace larkspan::testing {
namespace {

using namespace std::chrono_literals;

std::string messages_event(std::string_view data) {
  auto v = boost::json::parse(data);
  return fmt::format("event: {}\ndata: {}\n\n", std::string_view(v.at("type").as_string()), data);
}

std::string text_block_start(int index) {
  return messages_event(fmt::format(
      R"({{"type":"content_block_start","index":{},"content_block":{{"type":"text","text":""}}}})", index));
}

// Written as text: the delta may hold escapes that are not valid JSON on their own.
std::string messages_text(std::string_view text, int index = 0) {
  return fmt::format(
      "event: content_block_delta\ndata: "
      R"({{"type":"content_block_delta","index":{},"delta":{{"type":"text_delta","text":"{}"}}}})"
      "\n\n",
      index, text);
}

const std::string kOpen =
    messages_event(R"({"type":"message_start","message":{"id":"msg_5","model":"claude-sonnet-4-5"}})");
const std::string kClose = messages_event(R"({"type":"content_block_stop","index":0})") +
                           messages_event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
                           messages_event(R"({"type":"message_stop"})");
const std::string kStreamRequest = R"({"model":"claude-sonnet-4-5","input":"hi","stream":true})";

bool ends_with(std::string_view body, std::string_view event) {
  const auto at = body.rfind("event: ");
  return at != std::string_view::npos && body.substr(at + 7).starts_with(event);
}

class AnthropicStreamLimitsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    url = connect_provider(f, mock,
                           {"Anthropic relay", "anthropic", "sk-ant-mock", "claude-sonnet-4-5",
                            [](app_config::Provider& provider) {
                              if (!provider.meta) provider.meta.emplace();
                              provider.meta->api_key_field = "ANTHROPIC_API_KEY";
                            }});
  }
  MainRoadFixture f;
  MockUpstream mock;
  std::string url;
};

TEST_F(AnthropicStreamLimitsRoad, HostileButFiniteStreamsEndWithOneTerminalEvent) {
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::string last;                   // the terminal event
    std::vector<std::string> expected;  // fragments the reply holds
    std::string failed_row;             // the error of the failed row the stream leaves (empty: none asked)
  };
  std::vector<Case> cases;
  {
    Case c{"30 events of 9 KiB",
           {kOpen + text_block_start(0)},
           "response.completed",
           {R"("status":"completed")"},
           {}};
    for (int i = 0; i < 30; ++i) c.events.push_back(messages_text(std::string(9 * 1024, 'a' + i % 26)));
    c.events.push_back(kClose);
    c.expected.push_back(std::string(9 * 1024, 'a' + 29 % 26));
    cases.push_back(std::move(c));
  }
  cases.push_back({"a character split between two events",
                   {kOpen + text_block_start(0), messages_text(R"(smile \ud83d)"),
                    messages_text(R"(\ude00 done)"), kClose},
                   "response.completed",
                   {"\"text\":\"smile \xF0\x9F\x98\x80 done\""},
                   {}});
  // The second block replaces the first, whose item is left as it was sent.
  cases.push_back({"a block index used twice",
                   {kOpen + text_block_start(0), messages_text("first"), text_block_start(0),
                    messages_text("second"), kClose},
                   "response.completed",
                   {R"("delta":"first")", R"("text":"second")"},
                   {}});
  cases.push_back(
      {"a tool name that is not a string",
       {kOpen,
        messages_event(
            R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":["shell"],"input":{}}})"),
        kClose},
       "response.completed",
       {R"("call_id":"toolu_1","name":"")"},
       {}});
  {
    // 32 MiB of white space before any event: scanned once, then the end of the body.
    Case c{"white space without an event",
           {},
           "response.failed",
           {R"("type":"stream_truncated")"},
           "The upstream reported that the response failed"};
    c.events.assign(512, std::string(64 * 1024, ' '));
    cases.push_back(std::move(c));
  }
  // The body ends after text, with neither a stop reason nor "message_stop": the reply is
  // closed as cut off at its length, and its request leaves a failed row.
  cases.push_back({"text, then the body ends",
                   {kOpen + text_block_start(0), messages_text("cut")},
                   "response.completed",
                   {R"("status":"incomplete")", R"("text":"cut")"},
                   "The stream ended before the response completed"});
  for (const auto& c : cases) {
    mock.set_reply(MockReply::sse(c.events));
    const auto started = std::chrono::steady_clock::now();
    const auto answer = raw_post(url + "/responses", kStreamRequest, 4 << 20);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 45s)
        << c.name;  // closed well before the 60 s read limit
    ASSERT_NE(answer.head.find(" 200 "), std::string::npos) << c.name << answer.head;
    EXPECT_TRUE(ends_with(answer.tail, c.last)) << c.name;
    for (const auto& fragment : c.expected)
      EXPECT_NE(answer.tail.find(fragment), std::string::npos) << c.name << ": " << fragment << "\n"
                                                               << answer.tail.substr(0, 4000);
    if (c.failed_row.empty()) continue;
    EXPECT_TRUE(eventually([&] {
      return f.count(fmt::format(
                 "SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 502 AND error_message = '{}'",
                 c.failed_row)) == 1;
    })) << c.name;
  }
}

TEST_F(AnthropicStreamLimitsRoad, TextWithoutEndStopsAtTheConvertedReplyLimit) {
  MockReply reply;
  reply.streamed = true;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  std::string batch;
  for (int i = 0; i < 16; ++i) batch += messages_text(std::string(64 * 1024, 'x'));
  reply.chunks.push_back(kOpen + text_block_start(0));
  reply.chunks.insert(reply.chunks.end(), 64, batch);
  reply.stall_after_body = true;
  mock.set_reply(reply);
  // The failure event carries the output so far (up to the limit): keep enough of the reply to see its head.
  const auto answer = raw_post(url + "/responses", kStreamRequest, 96 << 20);
  ASSERT_NE(answer.head.find(" 200 "), std::string::npos) << answer.head;
  EXPECT_TRUE(ends_with(answer.tail, "response.failed"));
  EXPECT_NE(answer.tail.find(R"("type":"converted_reply_too_large")"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return mock.open_connection_count() == 0; }, 10s));
  // The row names the proxy's own limit, not a failure the upstream reported.
  ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }, 10s));
  EXPECT_EQ(f.text("SELECT error_message FROM proxy_request_logs"), proxy::usage::kConvertedTooLargeText);
  EXPECT_EQ(f.count("SELECT status_code FROM proxy_request_logs"), 502);
}

TEST_F(AnthropicStreamLimitsRoad, AClientThatLeavesWhileTheUpstreamPingsEndsBothSides) {
  MockReply reply;
  reply.streamed = true;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.chunks.push_back(kOpen);
  // Pings for about two minutes: only a proxy that notices the client ends this early.
  reply.chunks.insert(reply.chunks.end(), 1200, messages_event(R"({"type":"ping"})"));
  reply.delay_between_chunks = 100ms;
  mock.set_reply(reply);
  for (int i = 0; i < 3; ++i) {
    const auto answer = raw_post(url + "/responses", kStreamRequest, 0, true);
    ASSERT_NE(answer.head.find(" 200 "), std::string::npos) << answer.head;
  }
  EXPECT_TRUE(eventually([&] { return mock.open_connection_count() == 0; }, 15s))
      << mock.open_connection_count();
}

}  // namespace
}  // namespace larkspan::testing
