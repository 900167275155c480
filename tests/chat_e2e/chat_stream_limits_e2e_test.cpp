// A Chat Completions provider on loopback that sends large and hostile
// streams, through the real proxy: many events larger than the parser's first
// block, reasoning before 200 tool calls, content without end, a long think
// block, calls without index, a character split between two events, and a
// client that leaves while the upstream only pings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "proxy/usage/parser.hpp"
#include "support/raw_client.hpp"
#include "support/takeover/provider_road.hpp"

namespace larkspan::testing {
namespace {

using namespace std::chrono_literals;

// Both arguments are pasted in as raw JSON, so the caller supplies valid JSON: the default null
// goes in bare, while a finish reason must bring its own quotes, as in "\"stop\"". The doubled
// braces are fmt's escape for single ones, and the blank line at the end is what closes a
// server-sent event.
std::string chat_event(std::string_view delta, std::string_view finish = "null") {
  return fmt::format(
      R"(data: {{"id":"chatcmpl-5","model":"gpt-test","choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})"
      "\n\n",
      delta, finish);
}

// The text is not escaped. A quote or a newline in it would break the JSON, and a backslash escape
// reaches the wire as written, which the split character case relies on.
std::string chat_text(std::string_view text) {
  return chat_event(fmt::format(R"({{"content":"{}"}})", text));
}

const std::string kStreamRequest = R"({"model":"gpt-test","input":"hi","stream":true})";
const std::string kToolRequest =
    R"({"model":"gpt-test","input":"run","stream":true,"tools":[{"type":"function","name":"shell","parameters":{"type":"object"}}]})";

// Looks at the last "event: " only, so an event of the right name earlier in the stream does not
// count. The 7 skips the length of "event: ", and the name is compared as a prefix because its
// data follows.
bool ends_with_event(std::string_view body, std::string_view event) {
  const auto at = body.rfind("event: ");
  return at != std::string_view::npos && body.substr(at + 7).starts_with(event);
}

// GoogleTest builds a new fixture for each test, so url, mock and f are not shared between tests.
// The later checks for exactly one log row and for zero open connections count on that.
class ChatStreamLimitsRoad : public ::testing::Test {
 protected:
  void SetUp() override { url = connect_provider(f, mock, {"Chat relay", "openai_chat", "sk-chat-secret"}); }
  MainRoadFixture f;
  MockUpstream mock;
  std::string url;
};

TEST_F(ChatStreamLimitsRoad, LargeEventsToolCallsThinkBlocksAndSplitCharactersComeThrough) {
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::string request;
    std::vector<std::string> expected;  // fragments the reply holds
    std::size_t most_bytes = 0;         // 0: no bound on the reply's size
  };
  std::vector<Case> cases;
  {
    Case c{"30 events of 9 KiB", {}, kStreamRequest, {R"("status":"completed")"}};
    // Each event is one run of a single letter. For the last one 29 % 26 is 3, so it is 9,216
    // times 'd', and the fragment added below must be found in the reply without a gap.
    for (int i = 0; i < 30; ++i) c.events.push_back(chat_text(std::string(9 * 1024, 'a' + i % 26)));
    c.events.push_back(chat_event("{}", "\"stop\""));
    c.expected.push_back(std::string(9 * 1024, 'a' + 29 % 26));
    cases.push_back(std::move(c));
  }
  {
    // The bound is 12 times the 512 KiB of reasoning, or 6 MiB. A converter that repeated the
    // reasoning with each of the 200 calls would send about 100 MiB and fail it.
    Case c{"reasoning then 200 calls",
           {chat_event(R"({"reasoning_content":")" + std::string(512 * 1024, 'r') + "\"}")},
           kToolRequest,
           {R"("call_id":"call_199")", R"("status":"completed")"},
           12u * 512 * 1024};
    for (int i = 0; i < 200; ++i) {
      // The inner result is handed to chat_event as an argument, not as a format string, so its
      // braces are not read a second time. The call's arguments arrive as the string "{}".
      c.events.push_back(chat_event(fmt::format(
          R"({{"tool_calls":[{{"index":{0},"id":"call_{0}","function":{{"name":"shell","arguments":"{{}}"}}}}]}})",
          i)));
    }
    c.events.push_back(chat_event("{}", "\"tool_calls\""));
    cases.push_back(std::move(c));
  }
  {
    Case c{"100,000 deltas inside a think block",
           {chat_text("<think>")},
           kStreamRequest,
           {R"("text":"answer")"}};
    std::string batch;
    // 1,000 deltas of 50 bytes make a batch, and 100 batches make 100,000 deltas with 5,000,000
    // bytes of thought. The expected fragment has a quote on both sides of answer, so a text that
    // also held the thoughts would not match.
    for (int i = 0; i < 1000; ++i) batch += chat_text(std::string(50, 't'));
    for (int i = 0; i < 100; ++i) c.events.push_back(batch);
    c.events.push_back(chat_text("</think>answer") + chat_event("{}", "\"stop\""));
    cases.push_back(std::move(c));
  }
  {
    Case c{"calls without index", {}, kToolRequest, {R"("call_id":"call_1999")", R"("status":"completed")"}};
    std::string batch;
    // With no index, the id is all that tells the calls apart. All 2,000 go out in one chunk, and
    // finding call_1999 shows that the last was still kept as a call of its own.
    for (int i = 0; i < 2000; ++i) {
      batch += chat_event(fmt::format(
          R"({{"tool_calls":[{{"id":"call_{}","function":{{"name":"shell","arguments":"{{}}"}}}}]}})", i));
    }
    c.events.push_back(batch);
    c.events.push_back(chat_event("{}", "\"tool_calls\""));
    cases.push_back(std::move(c));
  }
  // The raw strings send the escapes themselves. Neither half is a character alone: 0x10000 + 0x3D
  // * 0x400 + 0x200 gives U+1F600, whose UTF-8 bytes are F0 9F 98 80, so the halves must be joined
  // across the two events before encoding.
  cases.push_back({"a character split between two events",
                   {chat_text(R"(smile \ud83d)"), chat_text(R"(\ude00 done)"), chat_event("{}", "\"stop\"")},
                   kStreamRequest,
                   {"\"text\":\"smile \xF0\x9F\x98\x80 done\"", R"("status":"completed")"}});
  for (auto& c : cases) {
    c.events.push_back("data: [DONE]\n\n");
    mock.set_reply(MockReply::sse(c.events));
    const auto started = std::chrono::steady_clock::now();
    const auto answer = raw_post(url + "/responses", c.request, 32 << 20);
    const auto spent = std::chrono::steady_clock::now() - started;
    EXPECT_LT(spent, 45s) << c.name;  // closed well before the 60 s read limit
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECT checks
    // let the loop go on.
    ASSERT_NE(answer.head.find(" 200 "), std::string::npos) << c.name << answer.head;
    EXPECT_TRUE(ends_with_event(answer.tail, "response.completed")) << c.name;
    for (const auto& fragment : c.expected) {
      EXPECT_NE(answer.tail.find(fragment), std::string::npos) << c.name << ": " << fragment;
    }
    if (c.most_bytes) {
      EXPECT_LT(answer.bytes, c.most_bytes) << c.name;
    }
  }
}

TEST_F(ChatStreamLimitsRoad, ContentWithoutEndStopsAtTheConvertedReplyLimit) {
  MockReply reply;
  reply.streamed = true;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  std::string batch;
  for (int i = 0; i < 16; ++i) batch += chat_text(std::string(64 * 1024, 'x'));
  // 64 MiB of content, then the upstream keeps the connection open without end.
  reply.chunks.assign(64, batch);
  reply.stall_after_body = true;
  mock.set_reply(reply);
  const auto answer = raw_post(url + "/responses", kStreamRequest);
  ASSERT_NE(answer.head.find(" 200 "), std::string::npos) << answer.head;
  // The status line went out before the limit was reached, so the client still sees 200 and learns
  // of the failure from the last event. The log row records 502 for the same request.
  EXPECT_TRUE(ends_with_event(answer.tail, "response.failed"));
  EXPECT_NE(answer.tail.find(R"("type":"converted_reply_too_large")"), std::string::npos);
  // The upstream does not close by itself here, so the count reaches zero only if the proxy drops
  // its side.
  EXPECT_TRUE(eventually([&] { return mock.open_connection_count() == 0; }, 10s));
  // The row names the proxy's own limit, not a failure the upstream reported.
  ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }, 10s));
  EXPECT_EQ(f.text("SELECT error_message FROM proxy_request_logs"), proxy::usage::kConvertedTooLargeText);
  EXPECT_EQ(f.count("SELECT status_code FROM proxy_request_logs"), 502);
}

TEST_F(ChatStreamLimitsRoad, AClientThatLeavesWhileTheUpstreamPingsEndsBothSides) {
  MockReply reply;
  reply.streamed = true;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  // After this one delta come only lines that start with a colon, which are comments in an event
  // stream and carry no data to convert.
  reply.chunks.push_back(chat_text("<think>"));
  // Pings for about two minutes: only a proxy that notices the client ends this early.
  reply.chunks.insert(reply.chunks.end(), 1200, ": keep-alive\n\n");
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
