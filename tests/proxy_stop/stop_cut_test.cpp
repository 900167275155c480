// The proxy stopped (takeover off, the exit clean-up) with a request in flight: a request that
// ends within the stop's grace time is answered whole; one that outlasts it is cut, and ends
// with its format's failure event (a stream) or an error reply (a request still waiting for its
// provider), with a request-log row saying that the stop ended it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "providers/takeover/proxy_service.hpp"
#include "support/raw_client.hpp"
#include "support/takeover/main_road_fixture.hpp"
#include "support/write_queue_hold.hpp"

namespace larkspan::testing {
namespace stop_cut {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

/// The row text of a request the stop ended.
constexpr std::string_view kStoppedRow =
    "Server is not running: the local proxy stopped while this request was in flight";

std::string frame(std::string_view event, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, data);
}

/// A Responses stream that sends two numbered events, then nothing more.
MockReply stalled_responses() {
  auto reply = MockReply::sse(
      {frame(
           "response.created",
           R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_cut","status":"in_progress"}})"),
       frame("response.output_text.delta",
             R"({"type":"response.output_text.delta","sequence_number":1,"delta":"partial "})")});
  reply.stall_after_body = true;
  return reply;
}

/// A Chat Completions stream that sends its first text, then nothing more.
MockReply stalled_chat() {
  auto reply =
      MockReply::sse({"data: "
                      R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)"
                      R"({"role":"assistant","content":"partial "}}]})"
                      "\n\n"});
  reply.stall_after_body = true;
  return reply;
}

/// An Anthropic Messages stream that sends its first text, then nothing more.
MockReply stalled_anthropic() {
  auto reply = MockReply::sse(
      {frame(
           "message_start",
           R"({"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[],"usage":{"input_tokens":3,"output_tokens":0}}})"),
       frame("content_block_start",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
       frame("content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial "}})")});
  reply.stall_after_body = true;
  return reply;
}

/// A provider that takes longer than any stop to send its head.
MockReply silent_for_long() {
  auto reply = MockReply::responses_json("late");
  reply.delay_before_head = 120s;
  return reply;
}

/// A whole JSON reply whose head comes at once and whose body begins and never ends.
MockReply endless_json_body() {
  MockReply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.streamed = true;
  reply.chunks = {R"({"id":"resp_cut",)"};
  reply.stall_after_body = true;
  return reply;
}

/// A stream that ends well within the grace time.
MockReply short_stream() {
  auto reply = main_road_answer_stream();
  reply.delay_between_chunks = 200ms;
  return reply;
}

enum class Stop { TakeoverOff, ExitCleanUp };

struct Case {
  const char* name;
  const char* format;  // the provider's API format
  const char* path;    // the client's route
  bool stream;         // the client asks for a stream
  MockReply (*reply)();
  Stop stop;
  /// What the client's reply holds: its status, and a text its body ends with (before the
  /// closing chunk of a stream).
  int status;
  const char* ends_with;
  /// The request's row: its status and whether it says the stop ended it.
  int row_status;
  bool row_says_stopped;
};

const Case kCases[] = {
    {"Responses stream cut by the takeover off", "openai_responses", "/responses", true, stalled_responses,
     Stop::TakeoverOff, 200, "event: response.failed", 503, true},
    {"Responses stream cut by the exit clean-up", "openai_responses", "/responses", true, stalled_responses,
     Stop::ExitCleanUp, 200, "event: response.failed", 503, true},
    {"Chat Completions stream converted, cut", "openai_chat", "/responses", true, stalled_chat,
     Stop::TakeoverOff, 200, "event: response.failed", 503, true},
    {"Anthropic Messages stream converted, cut", "anthropic", "/responses", true, stalled_anthropic,
     Stop::TakeoverOff, 200, "event: response.failed", 503, true},
    {"Chat Completions client stream, cut", "openai_chat", "/chat/completions", true, stalled_chat,
     Stop::TakeoverOff, 200, "\"type\":\"larkspan_proxy_error\"}}", 503, true},
    {"whole request waiting for its provider, cut", "openai_responses", "/responses", false, silent_for_long,
     Stop::TakeoverOff, 503, "", 503, true},
    {"stream waiting for its provider's head, cut", "openai_responses", "/responses", true, silent_for_long,
     Stop::ExitCleanUp, 503, "", 503, true},
    {"whole reply's body being read, cut", "openai_responses", "/responses", false, endless_json_body,
     Stop::TakeoverOff, 503, "", 503, true},
    {"stream answered with a whole body being read, cut", "openai_responses", "/responses", true,
     endless_json_body, Stop::TakeoverOff, 503, "", 503, true},
    {"Chat Completions client's whole body being read, cut", "openai_chat", "/chat/completions", false,
     endless_json_body, Stop::ExitCleanUp, 503, "", 503, true},
    {"stream that ends within the grace time", "openai_responses", "/responses", true, short_stream,
     Stop::TakeoverOff, 200, "event: response.completed", 200, false},
};

std::string body_for(const Case& c) {
  if (std::string_view(c.path) == "/chat/completions") {
    return fmt::format(R"({{"model":"gpt-test","stream":{},"messages":[{{"role":"user","content":"hi"}}]}})",
                       c.stream);
  }
  return fmt::format(R"({{"model":"gpt-test","stream":{},"input":[{{"role":"user","content":"hi"}}]}})",
                     c.stream);
}

/// The body's bytes before the closing chunk, chunk sizes and framing left in.
std::string before_closing_chunk(std::string tail) {
  if (tail.ends_with("0\r\n\r\n")) tail.resize(tail.size() - 5);
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  return tail;
}

void check(const Case& c) {
  MockUpstream mock;
  mock.set_handler([&c](const SeenRequest&) { return c.reply(); });
  MainRoadFixture road;
  road.takeover.save_connection("Relay", mock.base_url() + "/v1", "sk-cut", c.format);
  road.take_over();
  const std::string url = road.route_url() + c.path;
  const std::string body = body_for(c);
  auto answer = std::async(std::launch::async, [&] { return raw_post(url, body, 65536, false, 60s); });
  ASSERT_TRUE(eventually([&] { return mock.request_count() >= 1; }, 30s));
  // The stream's first bytes are on their way to the client before the stop.
  if (c.status == 200) std::this_thread::sleep_for(300ms);

  auto& service = road.takeover.service();
  if (c.stop == Stop::TakeoverOff) {
    auto off = providers::takeover::set_takeover_for_app(service, "codex", false, false);
    ASSERT_TRUE(off) << off.error().display();
  } else {
    providers::takeover::cleanup_before_exit(service);
  }
  EXPECT_FALSE(providers::takeover::is_server_running(service));
  const auto reply = answer.get();

  ASSERT_NE(reply.head.find(fmt::format(" {} ", c.status)), std::string::npos) << reply.head;
  if (c.status == 200) {
    ASSERT_TRUE(reply.tail.ends_with("0\r\n\r\n")) << "the stream has its closing chunk: " << reply.tail;
    const auto events = before_closing_chunk(reply.tail);
    EXPECT_NE(events.find(c.ends_with), std::string::npos) << events;
    if (std::string_view(c.ends_with) == "event: response.failed") {
      // The failure event is numbered after every event before it.
      const auto at = events.rfind("event: response.failed");
      const auto before = events.substr(0, at);
      std::size_t count = 0;
      for (auto p = before.find("event: "); p != std::string::npos; p = before.find("event: ", p + 1))
        ++count;
      EXPECT_NE(events.find(fmt::format("\"sequence_number\":{}", count), at), std::string::npos) << events;
      EXPECT_NE(events.find("the local proxy stopped while this request was in flight", at),
                std::string::npos);
    }
  } else {
    EXPECT_NE(reply.tail.find("the local proxy stopped while this request was in flight"), std::string::npos)
        << reply.tail;
  }

  // One request-log row for the request, saying why it ended.
  ASSERT_TRUE(eventually([&] { return road.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }, 10s))
      << road.count("SELECT COUNT(*) FROM proxy_request_logs");
  EXPECT_EQ(road.count("SELECT status_code FROM proxy_request_logs"), c.row_status);
  const auto row_error = road.text("SELECT COALESCE(error_message, '') FROM proxy_request_logs");
  if (c.row_says_stopped) {
    EXPECT_EQ(row_error, kStoppedRow);
  } else {
    EXPECT_EQ(row_error, "");
  }
  // The access log has its row too: a cut stream is not complete and says why.
  ASSERT_TRUE(eventually([&] { return road.count("SELECT COUNT(*) FROM proxy_access_logs") == 1; }, 10s));
  if (c.row_says_stopped) {
    EXPECT_EQ(road.text("SELECT COALESCE(error_message, '') FROM proxy_access_logs"), kStoppedRow);
    if (c.status == 200) {
      EXPECT_EQ(road.count("SELECT completed FROM proxy_access_logs"), 0);
    }
  }
  // The stop is no failure of the provider's.
  EXPECT_EQ(
      road.count("SELECT COUNT(*) FROM provider_health WHERE is_healthy = 0 OR consecutive_failures > 0"), 0);
  wait_for_queued_writes(road.takeover.db());
}

TEST(ProxyStopCut, ARequestInFlightIsAnsweredWholeOrEndsWithItsFormatsFailureAndARow) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
}  // namespace stop_cut
}  // namespace larkspan::testing
