// The proxy stopped with a request in flight. The takeover turned off leaves it to finish on its
// own, however long it takes, with its normal request-log row. The exit clean-up answers whole a
// request that ends within the stop's grace time; one that outlasts it is cut, and ends with its
// format's failure event (a stream) or an error reply (a request still waiting for its provider),
// with a request-log row saying that the stop ended it. The exit cuts a request that the takeover
// off left running the same way. A stream cut while its provider is in the middle of an event
// gives its client whole events only: the half event is dropped, never closed into one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "providers/takeover/proxy_service.hpp"
#include "support/compressed_bodies.hpp"
#include "support/raw_client.hpp"
#include "support/sse_client.hpp"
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

/// A stream that outlasts every limit of a stop (its four events 2 s apart), then ends well.
MockReply long_stream() {
  auto reply = main_road_answer_stream();
  reply.delay_between_chunks = 2s;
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
    {"Responses stream the takeover off lets finish", "openai_responses", "/responses", true, long_stream,
     Stop::TakeoverOff, 200, "event: response.completed", 200, false},
    {"Responses stream cut by the exit clean-up", "openai_responses", "/responses", true, stalled_responses,
     Stop::ExitCleanUp, 200, "event: response.failed", 503, true},
    {"Chat Completions stream converted, cut", "openai_chat", "/responses", true, stalled_chat,
     Stop::ExitCleanUp, 200, "event: response.failed", 503, true},
    {"Anthropic Messages stream converted, cut", "anthropic", "/responses", true, stalled_anthropic,
     Stop::ExitCleanUp, 200, "event: response.failed", 503, true},
    {"Chat Completions client stream, cut", "openai_chat", "/chat/completions", true, stalled_chat,
     Stop::ExitCleanUp, 200, "\"type\":\"larkspan_proxy_error\"}}", 503, true},
    {"whole request waiting for its provider, cut", "openai_responses", "/responses", false, silent_for_long,
     Stop::ExitCleanUp, 503, "", 503, true},
    {"stream waiting for its provider's head, cut", "openai_responses", "/responses", true, silent_for_long,
     Stop::ExitCleanUp, 503, "", 503, true},
    {"whole reply's body being read, cut", "openai_responses", "/responses", false, endless_json_body,
     Stop::ExitCleanUp, 503, "", 503, true},
    {"stream answered with a whole body being read, cut", "openai_responses", "/responses", true,
     endless_json_body, Stop::ExitCleanUp, 503, "", 503, true},
    {"Chat Completions client's whole body being read, cut", "openai_chat", "/chat/completions", false,
     endless_json_body, Stop::ExitCleanUp, 503, "", 503, true},
    {"stream that ends within the exit's grace time", "openai_responses", "/responses", true, short_stream,
     Stop::ExitCleanUp, 200, "event: response.completed", 200, false},
};

std::string body_for(std::string_view path, bool stream) {
  if (path == "/chat/completions") {
    return fmt::format(R"({{"model":"gpt-test","stream":{},"messages":[{{"role":"user","content":"hi"}}]}})",
                       stream);
  }
  return fmt::format(R"({{"model":"gpt-test","stream":{},"input":[{{"role":"user","content":"hi"}}]}})",
                     stream);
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
  const std::string body = body_for(c.path, c.stream);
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
  } else if (c.status == 200) {
    EXPECT_EQ(road.count("SELECT completed FROM proxy_access_logs"), 1);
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

constexpr std::string_view kStreamed =
    R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})";

/// Whether the stream's events end with `event` (before its closing chunk).
bool stream_ends_with(const RawAnswer& reply, std::string_view event) {
  if (!reply.tail.ends_with("0\r\n\r\n")) return false;
  const auto events = before_closing_chunk(reply.tail);
  const auto at = events.rfind("event: ");
  return at != std::string::npos && std::string_view(events).substr(at).starts_with(event);
}

TEST(ProxyStopCut, TheExitCutsAStreamThatTheTakeoverOffLeftToFinish) {
  MockUpstream mock;
  mock.set_handler([](const SeenRequest&) { return stalled_responses(); });
  MainRoadFixture road;
  road.takeover.save_connection("Relay", mock.base_url() + "/v1", "sk-cut", "openai_responses");
  road.take_over();
  const std::string url = road.route_url() + "/responses";
  auto answer = std::async(std::launch::async, [&] { return raw_post(url, kStreamed, 65536, false, 60s); });
  ASSERT_TRUE(eventually([&] { return mock.request_count() >= 1; }, 30s));
  std::this_thread::sleep_for(300ms);

  auto& service = road.takeover.service();
  auto off = providers::takeover::set_takeover_for_app(service, "codex", false, false);
  ASSERT_TRUE(off) << off.error().display();
  EXPECT_FALSE(providers::takeover::is_server_running(service));
  // The takeover off left the stream running, past the 5 s any stop of the exit takes.
  EXPECT_EQ(answer.wait_for(6s), std::future_status::timeout);
  EXPECT_EQ(service.slots().draining.open(), 1u);

  // The exit: the stream is cut as the running server's would be, and the clean-up ends.
  auto exit = std::async(std::launch::async, [&] { providers::takeover::cleanup_before_exit(service); });
  ASSERT_EQ(exit.wait_for(60s), std::future_status::ready) << "the exit waits for ever";
  exit.get();
  EXPECT_EQ(service.slots().draining.open(), 0u);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const auto reply = answer.get();
  ASSERT_NE(reply.head.find(" 200 "), std::string::npos) << reply.head;
  EXPECT_TRUE(stream_ends_with(reply, "event: response.failed")) << reply.tail;
  EXPECT_NE(reply.tail.find("the local proxy stopped while this request was in flight"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return road.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }, 10s));
  EXPECT_EQ(road.count("SELECT status_code FROM proxy_request_logs"), 503);
  EXPECT_EQ(road.text("SELECT COALESCE(error_message, '') FROM proxy_request_logs"), kStoppedRow);
  wait_for_queued_writes(road.takeover.db());
}

TEST(ProxyStopCut, ATakeoverTurnedOnAgainServesNewRequestsWhileTheOldStreamFinishes) {
  MockUpstream mock;
  std::atomic<int> seen{0};
  // The first request streams for longer than any stop; the later ones answer at once, each
  // with a response id of its own (a request-log row is kept per response id).
  mock.set_handler([&seen](const SeenRequest&) {
    const int n = ++seen;
    if (n == 1) return long_stream();
    auto reply = main_road_answer_stream("again");
    const std::string id = fmt::format("resp_again_{}", n);
    for (auto& chunk : reply.chunks) {
      for (auto at = chunk.find("resp_1"); at != std::string::npos; at = chunk.find("resp_1", at + id.size()))
        chunk.replace(at, 6, id);
    }
    return reply;
  });
  MainRoadFixture road;
  road.takeover.save_connection("Relay", mock.base_url() + "/v1", "sk-again", "openai_responses");
  road.take_over();
  auto& service = road.takeover.service();
  const auto first_port = providers::takeover::get_server_status(service).port;
  const std::string old_url = road.route_url() + "/responses";
  auto old_stream =
      std::async(std::launch::async, [&] { return raw_post(old_url, kStreamed, 65536, false, 60s); });
  ASSERT_TRUE(eventually([&] { return mock.request_count() >= 1; }, 30s));
  std::this_thread::sleep_for(300ms);

  auto off = providers::takeover::set_takeover_for_app(service, "codex", false, false);
  ASSERT_TRUE(off) << off.error().display();
  road.take_over();
  // A new server on the same port (the old listener is closed) takes the new request.
  const auto status = providers::takeover::get_server_status(service);
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.port, first_port);
  const auto fresh = raw_post(road.route_url() + "/responses", kStreamed, 65536, false, 60s);
  ASSERT_NE(fresh.head.find(" 200 "), std::string::npos) << fresh.head;
  EXPECT_TRUE(stream_ends_with(fresh, "event: response.completed")) << fresh.tail;
  EXPECT_NE(fresh.tail.find("again"), std::string::npos);
  EXPECT_EQ(providers::takeover::get_server_status(service).total_requests, 1u);

  // The old stream runs to its end through the stopped server, with its normal row.
  const auto old_reply = old_stream.get();
  ASSERT_NE(old_reply.head.find(" 200 "), std::string::npos) << old_reply.head;
  EXPECT_TRUE(stream_ends_with(old_reply, "event: response.completed")) << old_reply.tail;
  EXPECT_EQ(old_reply.tail.find("the local proxy stopped"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return road.count("SELECT COUNT(*) FROM proxy_request_logs") == 2; }, 10s));
  EXPECT_EQ(road.count("SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 200 AND "
                       "COALESCE(error_message, '') = ''"),
            2);
  EXPECT_TRUE(eventually([&] { return service.slots().draining.open() == 0; }, 10s));
  wait_for_queued_writes(road.takeover.db());
}

/// A Responses stream's two whole events, then the start of a third that never ends.
std::vector<std::string> responses_then_half(std::string_view line_end) {
  const auto framed = [line_end](std::string_view event, std::string_view data) {
    return fmt::format("event: {}{}data: {}{}{}", event, line_end, data, line_end, line_end);
  };
  return {
      framed(
          "response.created",
          R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_half","status":"in_progress"}})"),
      framed("response.output_text.delta",
             R"({"type":"response.output_text.delta","sequence_number":1,"delta":"whole "})"),
      fmt::format("event: response.output_text.delta{}data: "
                  R"({{"type": "response.output_text.delta", "sequence_number": 2, "delta": "hel)",
                  line_end)};
}

/// A Chat Completions stream's first whole chunk, then the start of one that never ends.
std::vector<std::string> chat_then_half() {
  return {
      "data: "
      R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)"
      R"({"role":"assistant","content":"whole "}}]})"
      "\n\n",
      "data: "
      R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"hel)"};
}

enum class MidEventEnd { ExitCut, ExitCutAfterTakeoverOff, ProviderDrops };

struct MidEventCase {
  const char* name;
  const char* format;
  const char* path;
  std::vector<std::string> (*pieces)();
  MidEventEnd end;
  /// The client's last event: "response.failed", "error" (a Chat Completions error chunk), or
  /// "" for a stream that breaks off.
  const char* last;
  std::size_t whole_events;  // the provider's events the client reads before the last one
};

std::vector<std::string> responses_half_lf() { return responses_then_half("\n"); }
std::vector<std::string> responses_half_crlf() { return responses_then_half("\r\n"); }
std::vector<std::string> responses_half_cr() { return responses_then_half("\r"); }
/// Keep-alive comments between the events, as a provider sends them while it thinks.
std::vector<std::string> responses_half_with_pings() {
  auto pieces = responses_then_half("\n");
  pieces.insert(pieces.begin() + 2, ": ping\n\n");
  pieces.insert(pieces.begin() + 1, ": ping\r\n\r\n");
  return pieces;
}

const MidEventCase kMidEventCases[] = {
    {"Responses stream, cut by the exit", "openai_responses", "/responses", responses_half_lf,
     MidEventEnd::ExitCut, "response.failed", 2},
    {"Responses stream with CRLF line ends, cut by the exit", "openai_responses", "/responses",
     responses_half_crlf, MidEventEnd::ExitCut, "response.failed", 2},
    {"Responses stream with bare CR line ends, cut by the exit", "openai_responses", "/responses",
     responses_half_cr, MidEventEnd::ExitCut, "response.failed", 2},
    {"Responses stream with keep-alives between its events, cut by the exit", "openai_responses",
     "/responses", responses_half_with_pings, MidEventEnd::ExitCut, "response.failed", 2},
    {"Responses stream the takeover off left running, cut by the exit", "openai_responses", "/responses",
     responses_half_lf, MidEventEnd::ExitCutAfterTakeoverOff, "response.failed", 2},
    {"Chat Completions client stream, cut by the exit", "openai_chat", "/chat/completions", chat_then_half,
     MidEventEnd::ExitCut, "error", 1},
    {"Chat Completions stream converted, cut by the exit", "openai_chat", "/responses", chat_then_half,
     MidEventEnd::ExitCut, "response.failed", 0},
    {"Responses stream whose provider drops the connection", "openai_responses", "/responses",
     responses_half_lf, MidEventEnd::ProviderDrops, "", 2},
};

void check_mid_event(const MidEventCase& c) {
  MockUpstream mock;
  mock.set_handler([&c](const SeenRequest&) {
    auto reply = MockReply::sse(c.pieces());
    reply.delay_between_chunks = 20ms;
    if (c.end == MidEventEnd::ProviderDrops)
      reply.reset_after_body = true;
    else
      reply.stall_after_body = true;
    return reply;
  });
  MainRoadFixture road;
  road.takeover.save_connection("Relay", mock.base_url() + "/v1", "sk-half", c.format);
  road.take_over();
  const std::string url = road.route_url() + c.path;
  const std::string body = body_for(c.path, true);
  auto answer = std::async(std::launch::async, [&] { return raw_post(url, body, 1 << 20, false, 60s); });
  ASSERT_TRUE(eventually([&] { return mock.request_count() >= 1; }, 30s));
  // Every piece, the half event's too, has reached the proxy before the stop.
  std::this_thread::sleep_for(500ms);

  auto& service = road.takeover.service();
  if (c.end == MidEventEnd::ExitCutAfterTakeoverOff) {
    auto off = providers::takeover::set_takeover_for_app(service, "codex", false, false);
    ASSERT_TRUE(off) << off.error().display();
    EXPECT_EQ(answer.wait_for(1s), std::future_status::timeout) << "the takeover off lets the stream run";
  }
  if (c.end != MidEventEnd::ProviderDrops) providers::takeover::cleanup_before_exit(service);
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  const auto reply = answer.get();
  ASSERT_NE(reply.head.find(" 200 "), std::string::npos) << reply.head;

  const std::string events_text = without_chunk_framing(reply.tail);
  EXPECT_EQ(events_text.find("hel"), std::string::npos)
      << "the half event reached the client: " << events_text;
  const auto events = events_a_client_reads(events_text);
  for (const auto& event : events) {
    if (event.data == "[DONE]") continue;
    boost::system::error_code ec;
    json::parse(event.data, ec);
    EXPECT_FALSE(ec) << "an event the client reads is no JSON: " << event.data;
  }
  const std::string_view last = c.last;
  if (last.empty()) {
    EXPECT_FALSE(reply.tail.ends_with("0\r\n\r\n")) << "the stream breaks off";
    EXPECT_EQ(events.size(), c.whole_events);
  } else {
    ASSERT_TRUE(reply.tail.ends_with("0\r\n\r\n")) << "the stream has its closing chunk: " << reply.tail;
    ASSERT_FALSE(events.empty());
    if (last == "error") {
      EXPECT_EQ(events.back().event, "");
      EXPECT_NE(events.back().data.find(R"("type":"larkspan_proxy_error")"), std::string::npos);
    } else {
      EXPECT_EQ(events.back().event, last);
    }
    EXPECT_GE(events.size(), c.whole_events + 1);
    if (std::string_view(c.format) == "openai_responses") {
      // The failure event is numbered after the whole events the client has.
      EXPECT_EQ(events.size(), c.whole_events + 1);
      EXPECT_NE(events.back().data.find(fmt::format("\"sequence_number\":{}", c.whole_events)),
                std::string::npos)
          << events.back().data;
    }
    EXPECT_NE(events.back().data.find("the local proxy stopped while this request was in flight"),
              std::string::npos);
    ASSERT_TRUE(eventually([&] { return road.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }, 10s));
    EXPECT_EQ(road.count("SELECT status_code FROM proxy_request_logs"), 503);
    EXPECT_EQ(road.text("SELECT COALESCE(error_message, '') FROM proxy_request_logs"), kStoppedRow);
  }
  if (c.end == MidEventEnd::ProviderDrops) providers::takeover::cleanup_before_exit(service);
  wait_for_queued_writes(road.takeover.db());
}

TEST(ProxyStopCut, AStreamCutInTheMiddleOfAnEventGivesItsClientWholeEventsOnly) {
  for (const auto& c : kMidEventCases) {
    SCOPED_TRACE(c.name);
    check_mid_event(c);
  }
}

TEST(ProxyStopCut, ACompressedStreamCutByTheExitBreaksOffWithNothingWrittenAfterItsBytes) {
  const std::string compressed = gzip(frame(
      "response.created",
      R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_gz","status":"in_progress"}})"));
  MockUpstream mock;
  mock.set_handler([&compressed](const SeenRequest&) {
    MockReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}, {"Content-Encoding", "gzip"}};
    reply.streamed = true;
    reply.chunks = {compressed};
    reply.stall_after_body = true;
    return reply;
  });
  MainRoadFixture road;
  road.takeover.save_connection("Relay", mock.base_url() + "/v1", "sk-gz", "openai_responses");
  road.take_over();
  const std::string url = road.route_url() + "/responses";
  auto answer = std::async(std::launch::async, [&] { return raw_post(url, kStreamed, 65536, false, 60s); });
  ASSERT_TRUE(eventually([&] { return mock.request_count() >= 1; }, 30s));
  std::this_thread::sleep_for(500ms);
  providers::takeover::cleanup_before_exit(road.takeover.service());
  const auto reply = answer.get();
  ASSERT_NE(reply.head.find(" 200 "), std::string::npos) << reply.head;
  // The client has the provider's bytes as they came, and no text after them that its decoder
  // would have to read as compressed.
  EXPECT_FALSE(reply.tail.ends_with("0\r\n\r\n")) << reply.tail;
  EXPECT_EQ(without_chunk_framing(reply.tail), compressed);
  ASSERT_TRUE(eventually([&] { return road.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }, 10s));
  EXPECT_EQ(road.count("SELECT status_code FROM proxy_request_logs"), 503);
  EXPECT_EQ(road.text("SELECT COALESCE(error_message, '') FROM proxy_request_logs"), kStoppedRow);
  wait_for_queued_writes(road.takeover.db());
}

}  // namespace
}  // namespace stop_cut
}  // namespace larkspan::testing
