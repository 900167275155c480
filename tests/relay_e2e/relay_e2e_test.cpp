#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/support/event_bus.hpp"
#include "net/outbound_proxy/global_client.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/relay/failed_forward.hpp"
#include "relay_e2e/relay_e2e_support.hpp"
#include "support/binary_child.hpp"
#include "support/compressed_bodies.hpp"
#include "support/loopback_peers.hpp"
#include "support/raw_client.hpp"
#include "support/sse_client.hpp"

using namespace larkspan::testing;

namespace {

std::string frame(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

const std::string kCreated = frame(
    "response.created", R"({"type":"response.created","response":{"id":"resp_42","status":"in_progress"}})");
const std::string kDelta =
    frame("response.output_text.delta", R"({"type":"response.output_text.delta","delta":"Hello"})");
const std::string kCompleted = frame(
    "response.completed",
    R"({"type":"response.completed","response":{"id":"resp_42","model":"test-model-x","status":"completed","output":[{"type":"message"}],"usage":{"input_tokens":1200,"output_tokens":300,"input_tokens_details":{"cached_tokens":1000}}}})");

const std::string kRequest = R"({"model":"test-model-x","stream":true,"input":"hi"})";

std::string delta(const std::string& text) {
  return frame("response.output_text.delta",
               R"({"type":"response.output_text.delta","delta":")" + text + R"("})");
}

/// One HTTP chunk, framed by hand.
std::string http_chunk(const std::string& data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

}  // namespace

TEST(RelayE2E, StreamedRepliesArriveEventForEventAndLeaveOnePricedRow) {
  RelayHarness h;
  h.mock.set_reply(MockReply::sse({kCreated, kDelta, kCompleted}));
  auto answer = h.post("/v1/responses", kRequest, {{"accept", "text/event-stream"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kCreated + kDelta + kCompleted);
  ASSERT_TRUE(h.wait_recorded());
  EXPECT_EQ(
      h.query("SELECT request_id || '|' || input_token_semantics || '|' || input_cost_usd || '|' || "
              "output_cost_usd || '|' || cache_read_cost_usd || '|' || cache_creation_cost_usd || '|' || "
              "total_cost_usd || '|' || cost_multiplier || '|' || status_code FROM proxy_request_logs"),
      "session:codex:p1:resp_42|1|0.00025|0.003|0.000125|0|0.003375|1|200");
  // The upstream saw the provider's key, never the route token.
  auto seen = h.mock.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header("authorization"), "Bearer sk-test-key");
  EXPECT_EQ(seen.back().target, "/v1/responses");

  auto again = h.post("/responses", kRequest);
  EXPECT_EQ(again.body, kCreated + kDelta + kCompleted);
  ASSERT_TRUE(h.wait_recorded());
  EXPECT_EQ(h.rows(), 1);
}

TEST(RelayE2E, StreamEndingBeforeCompletionIsRecordedAsFailed) {
  RelayHarness h;
  h.mock.set_reply(MockReply::sse({kCreated, kDelta}));
  auto answer = h.post("/responses", kRequest);
  EXPECT_EQ(answer.body, kCreated + kDelta);
  ASSERT_TRUE(h.wait_recorded());
  EXPECT_EQ(h.query("SELECT status_code || '|' || error_message FROM proxy_request_logs"),
            "502|The stream ended before the response completed");
}

// Codex dispatches an event at its blank line: a stream whose response.completed the provider
// leaves without one reaches Codex as it came, and Codex sees no completed turn. Its row says
// so too: the failed stream, no tokens, no cost.
TEST(RelayE2E, AStreamWhoseCompletedEventIsLeftOpenIsRecordedAsFailed) {
  const std::string open_completed = kCompleted.substr(0, kCompleted.size() - 2);
  for (const std::string& last : {open_completed, open_completed + "\n"}) {
    RelayHarness h;
    h.mock.set_reply(MockReply::sse({kCreated, kDelta, last}));
    auto answer = h.post("/responses", kRequest);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kCreated + kDelta + last);
    EXPECT_EQ(h.query_row("SELECT status_code || '|' || error_message || '|' || input_tokens || '|' || "
                          "total_cost_usd FROM proxy_request_logs"),
              "502|The stream ended before the response completed|0|0");
    EXPECT_EQ(h.rows(), 1);
  }
}

TEST(RelayE2E, BytesPastAReplysLengthNeverBecomeTheNextReply) {
  // The first reply has bytes past its Content-Length (a reply of their own, or no reply at
  // all), in the same write or a moment later. The requests go out through the program's
  // one pooled client; each later one must get its own reply, and leave its own row.
  ASSERT_TRUE(larkspan::net::outbound_proxy::init_or_update(std::nullopt));
  const std::string request = R"({"model":"test-model-x","input":"hi"})";
  auto reply_body = [](std::size_t number) {
    return fmt::format(
        R"({{"id":"resp_{}","model":"test-model-x","status":"completed","output":[],"usage":{{"input_tokens":10,"output_tokens":2}}}})",
        number);
  };
  for (const std::string extra : {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "stray bytes"}) {
    for (bool same_write : {true, false}) {
      KeepAlivePeer peer([&](std::size_t number, const std::string&) {
        const std::string body = reply_body(number);
        const std::string reply =
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                        body.size(), body);
        if (number != 1) return std::vector<std::string>{reply};
        if (same_write) return std::vector<std::string>{reply + extra};
        return std::vector<std::string>{reply, extra};
      });
      RelayHarness h(fmt::format("http://127.0.0.1:{}", peer.port()));
      auto first = h.post("/responses", request);
      EXPECT_EQ(first.status, 200);
      EXPECT_EQ(first.body, reply_body(1));
      // The stray bytes have come before the next request goes.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (peer.pieces_sent() < (same_write ? 1u : 2u) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (std::size_t i = 2; i <= 21; ++i) {
        auto answer = h.post("/responses", request);
        EXPECT_EQ(answer.status, 200) << same_write << " request " << i << ": " << answer.body;
        EXPECT_EQ(answer.body, reply_body(i)) << same_write << " request " << i;
      }
      EXPECT_EQ(peer.request_count(), 21u) << same_write;
      ASSERT_TRUE(h.wait_recorded());
      EXPECT_EQ(h.rows("status_code = 200"), 21) << same_write;
    }
  }
}

TEST(RelayE2E, GzipWholeReplyReachesTheClientDecoded) {
  RelayHarness h;
  std::string body =
      R"({"id":"resp_7","model":"test-model-x","status":"completed","output":[],"usage":{"input_tokens":10,"output_tokens":2}})";
  MockReply reply = MockReply::json(200, gzip(body));
  reply.headers.push_back({"Content-Encoding", "gzip"});
  reply.headers.push_back({"Connection", "x-hop-name"});
  reply.headers.push_back({"X-Hop-Name", "1"});
  h.mock.set_reply(reply);
  auto answer = h.post("/responses", R"({"model":"test-model-x","input":"hi"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, body);
  EXPECT_FALSE(answer.headers.contains("content-encoding"));
  EXPECT_FALSE(answer.headers.contains("x-hop-name"));
  ASSERT_TRUE(h.wait_recorded());
  EXPECT_EQ(h.rows("request_id = 'session:codex:p1:resp_7'"), 1);
}

TEST(RelayE2E, WholeReplyStallEndsIn504) {
  RelayHarness h;
  h.exec("UPDATE proxy_config SET non_streaming_timeout = 1 WHERE app_type = 'codex'");
  MockReply reply;
  reply.status = 200;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.chunks = {"{\"id\":"};
  reply.streamed = true;
  reply.stall_after_body = true;
  h.mock.set_reply(reply);
  auto start = std::chrono::steady_clock::now();
  auto answer = h.post("/responses", R"({"model":"test-model-x","input":"hi"})");
  EXPECT_EQ(answer.status, 504);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A whole reply's body is waited for under the whole-reply limit counted from its head, not
// under the request's deadline, which counts the wait for the head: with a limit of 3 s, a head
// at 2 s and the body's end at 4 s is a whole reply; a body that does not come within 3 s of
// its head ends in 504 with the text that says the head came and the body did not.
TEST(RelayE2E, AWholeReplysBodyIsTimedFromItsHead) {
  RelayHarness h;
  h.exec("UPDATE proxy_config SET non_streaming_timeout = 3 WHERE app_type = 'codex'");
  const std::string whole = MockReply::responses_json("timed from the head").chunks.front();
  MockReply late_body = MockReply::responses_json("timed from the head");
  late_body.chunks = {whole.substr(0, whole.size() / 2), whole.substr(whole.size() / 2)};
  late_body.delay_before_head = std::chrono::seconds(2);
  late_body.delay_between_chunks = std::chrono::seconds(2);
  h.mock.set_reply(late_body);
  auto answer = h.post("/responses", R"({"model":"test-model-x","input":"hi"})");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, whole);

  MockReply never_ends;
  never_ends.headers = {{"Content-Type", "application/json"}};
  never_ends.chunks = {"{\"id\":"};
  never_ends.streamed = true;
  never_ends.stall_after_body = true;
  never_ends.delay_before_head = std::chrono::seconds(1);
  h.mock.set_reply(never_ends);
  const auto start = std::chrono::steady_clock::now();
  answer = h.post("/responses", R"({"model":"test-model-x","input":"hi"})");
  EXPECT_EQ(answer.status, 504) << answer.body;
  // The body-wait text in the user's language (in English "the response body did not arrive within
  // 3s after the upstream sent its headers"), not the text of a head that did not come.
  namespace core = larkspan::proxy::core;
  EXPECT_NE(answer.body.find(core::body_wait_timeout_text(core::ui_language_index(), 3)), std::string::npos)
      << answer.body;
  // The body's 3 s began with the head, a second in.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(RelayE2E, FailedForwardAnswersWithTheExplainedError) {
  RelayHarness h;
  h.mock.set_reply(MockReply::html(502, "<html><body>Bad gateway</body></html>"));
  auto answer = h.post("/responses", kRequest);
  EXPECT_EQ(answer.status, 502);
  EXPECT_NE(answer.body.find("\"upstream_status\":502"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("\"endpoint\":\"/responses\""), std::string::npos);
}

TEST(RelayE2E, AnUpstreamsRetryAfterComesWithTheErrorReply) {
  struct Case {
    MockReply reply;
    std::optional<std::string> retry_after;
  };
  MockReply limited = MockReply::json(429, R"({"error":{"message":"slow down"}})");
  limited.headers.push_back({"Retry-After", "7"});
  MockReply busy = MockReply::html(503, "<html><body>busy</body></html>");
  busy.headers.push_back({"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"});
  const std::vector<Case> cases = {
      {limited, "7"},
      {busy, "Wed, 21 Oct 2026 07:28:00 GMT"},
      {MockReply::json(429, R"({"error":{"message":"slow down"}})"), std::nullopt},
  };
  for (const auto& c : cases) {
    RelayHarness h;
    h.mock.set_reply(c.reply);
    auto answer = h.post("/responses", kRequest);
    EXPECT_EQ(answer.status, static_cast<int>(c.reply.status));
    const auto got = answer.headers.get("retry-after");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.retry_after) << answer.body;
  }
}

TEST(RelayE2E, AnErrorBodyOverTheReadLimitLeavesNoEmptyCause) {
  RelayHarness h;
  h.mock.set_reply(MockReply::json(429, std::string(5u << 20, 'x')));
  auto answer = h.post("/responses", kRequest);
  EXPECT_EQ(answer.status, 429);
  // The cause names the status and stops there: nothing was kept of the body.
  for (std::string_view empty_cause : {"HTTP 429):", "HTTP 429）："})
    EXPECT_EQ(answer.body.find(empty_cause), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("429"), std::string::npos) << answer.body;
}

// A provider's failure whose body is empty, or whose reply headers are too large to read, is
// told to the client and in the request-log row by its real cause, not by a bare status or an
// out-of-memory error.
TEST(RelayE2E, AnEmptyErrorBodyAndOversizedReplyHeadersAreToldByTheirCause) {
  struct Case {
    const char* name;
    MockReply reply;
    int status;
    std::vector<std::string> in_body;  // fragments the client's error body holds
    std::string row_error;             // fragment of the row's error message
    std::vector<std::string> not_in_body = {};
  };
  namespace proxy = larkspan::proxy;
  const auto lang = proxy::core::ui_language_index();
  // "Upstream returned an empty error response" in the user's language, and the bare
  // status text it stands in for.
  const std::string empty_response(
      proxy::relay::map_chat_error(nullptr, lang).at("error").at("message").as_string());
  auto bare_status = [lang](std::uint16_t status) {
    return proxy::error::proxy_error_localized(lang, proxy::ProxyError::upstream_error(status, std::nullopt));
  };
  MockReply huge_head = MockReply::json(200, R"({"id":"resp_1"})");
  huge_head.headers.push_back({"X-Padding", std::string(10u << 20, 'h')});
  const std::vector<Case> cases = {
      {"a 400 without a body",
       MockReply::json(400, ""),
       400,
       {empty_response, R"("upstream_status":400)"},
       "Upstream error (HTTP 400)",
       {bare_status(400)}},
      {"a 404 without a body",
       MockReply::json(404, ""),
       404,
       {empty_response, R"("upstream_status":404)"},
       "Upstream error (HTTP 404)",
       {bare_status(404)}},
      {"a 10 MB header line",
       huge_head,
       502,
       {"reply headers are too large"},
       "reply headers are too large",
       {"Out of memory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayHarness h;
    h.mock.set_reply(c.reply);
    auto answer = h.post("/responses", R"({"model":"test-model-x","input":"hi"})");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    for (const auto& fragment : c.in_body)
      EXPECT_NE(answer.body.find(fragment), std::string::npos) << answer.body;
    for (const auto& fragment : c.not_in_body)
      EXPECT_EQ(answer.body.find(fragment), std::string::npos) << answer.body;
    const auto row = h.query_row("SELECT error_message FROM proxy_request_logs");
    EXPECT_NE(row.find(c.row_error), std::string::npos) << row;
    EXPECT_EQ(row.find("Out of memory"), std::string::npos) << row;
  }
}

// An error body with bytes is never told as empty: text that is not UTF-8 is told with its
// invalid bytes replaced, and bytes in a coding that cannot be undone by their size; only a
// reply without bytes is "empty". The request-log row keeps the status only, and the client's
// text stays short however long the body.
TEST(RelayE2E, AnErrorBodyThatIsNotUtf8IsToldAsTextAndOnlyNoBytesIsEmpty) {
  namespace proxy = larkspan::proxy;
  const auto lang = proxy::core::ui_language_index();
  const std::string empty_response(
      proxy::relay::map_chat_error(nullptr, lang).at("error").at("message").as_string());
  const std::string latin1 = "Service temporarily unavailable: \xe4\xf6\xfc (server overloaded)";
  const std::string replaced =
      "Service temporarily unavailable: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD (server overloaded)";
  const std::string broken_gzip = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\xfe\x80\x81", 14);
  const std::string unknown_coding = std::string("\x28\xb5\x2f\xfd\xff\xfe\x00\x80", 8);
  auto reply = [](std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    MockReply r;
    r.status = 503;
    r.headers = std::move(headers);
    r.chunks = {std::move(body)};
    return r;
  };
  const std::pair<std::string, std::string> latin1_text{"Content-Type", "text/plain; charset=iso-8859-1"};
  struct Case {
    const char* name;
    MockReply reply;
    std::string message;  // a fragment of the client's error message
  };
  const std::vector<Case> cases = {
      {"latin-1 text", reply(latin1, {latin1_text}), replaced},
      {"latin-1 text in gzip", reply(gzip(latin1), {latin1_text, {"Content-Encoding", "gzip"}}), replaced},
      {"a gzip body that does not decompress",
       reply(broken_gzip, {latin1_text, {"Content-Encoding", "gzip"}}), "not UTF-8 text, 14 bytes"},
      {"a body in a coding the proxy cannot undo",
       reply(unknown_coding, {latin1_text, {"Content-Encoding", "x-unheard-of"}}), "not UTF-8 text, 8 bytes"},
      {"no bytes at all", reply("", {latin1_text}), empty_response},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayHarness h;
    h.mock.set_reply(c.reply);
    auto answer = h.post("/responses", kRequest);
    EXPECT_EQ(answer.status, 503) << answer.body;
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(answer.body, ec);
    ASSERT_FALSE(ec) << answer.body;
    const std::string message(parsed.at("error").at("message").as_string());
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    if (c.message != empty_response) {
      EXPECT_EQ(message.find(empty_response), std::string::npos) << message;
    }
    EXPECT_EQ(h.query_row("SELECT error_message FROM proxy_request_logs"), "Upstream error (HTTP 503)");
  }

  // Three megabytes of latin-1: the client's text is cut short, and the row holds the status only.
  RelayHarness h;
  std::string long_latin1;
  while (long_latin1.size() < (3u << 20)) long_latin1 += latin1 + " ";
  h.mock.set_reply(reply(long_latin1, {latin1_text}));
  auto answer = h.post("/responses", kRequest);
  EXPECT_EQ(answer.status, 503);
  EXPECT_LT(answer.body.size(), 16u * 1024) << answer.body.substr(0, 200);
  EXPECT_NE(answer.body.find(replaced), std::string::npos) << answer.body.substr(0, 400);
  EXPECT_EQ(h.query_row("SELECT error_message FROM proxy_request_logs"), "Upstream error (HTTP 503)");
}

TEST(RelayE2E, ChatCompletionsAreRelayedUnconverted) {
  RelayHarness h;
  h.mock.set_reply(MockReply::chat_stream("Hi"));
  auto answer = h.post("/v1/chat/completions", R"({"model":"test-model-x","stream":true,"messages":[]})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("chat.completion.chunk"), std::string::npos);
  EXPECT_NE(answer.body.find("data: [DONE]"), std::string::npos);
}

TEST(RelayE2E, UsageEventsCutAcrossChunksAtAnyPointStillPriceTheRow) {
  // The completed event arrives in pieces cut inside its name, its JSON, a
  // multi-byte character and its closing blank line; every cut gives one row.
  const std::string completed = frame(
      "response.completed",
      R"({"type":"response.completed","response":{"id":"resp_42","model":"test-model-x","status":"completed","output":[{"type":"message","text":"é"}],"usage":{"input_tokens":1200,"output_tokens":300,"input_tokens_details":{"cached_tokens":1000}}}})");
  const auto accent = completed.find("é") + 1;  // inside the two-byte character
  for (const std::size_t cut : {std::size_t{7}, std::size_t{40}, accent, completed.size() - 1}) {
    RelayHarness h;
    MockReply reply = MockReply::sse({kCreated, kDelta, completed.substr(0, cut), completed.substr(cut)});
    reply.delay_between_chunks = std::chrono::milliseconds(20);  // separate reads on the proxy's side
    h.mock.set_reply(reply);
    auto answer = h.post("/responses", kRequest);
    EXPECT_EQ(answer.body, kCreated + kDelta + completed) << "cut at " << cut;
    EXPECT_EQ(h.query_row("SELECT status_code || '|' || total_cost_usd FROM proxy_request_logs"),
              "200|0.003375")
        << "cut at " << cut;
  }
}

// A reply reads the same to the proxy whichever line ends its stream uses: the client gets the
// bytes as they came, the row has the same status, tokens and cost, and the finished turn is
// announced.
TEST(RelayE2E, EveryLineEndGivesTheSameClientEventsRowAndTurnCost) {
  const std::string completed = frame(
      "response.completed",
      R"({"type":"response.completed","response":{"id":"resp_42","model":"test-model-x","status":"completed","output":[{"type":"message"}],"usage":{"input_tokens":1200,"output_tokens":3000,"input_tokens_details":{"cached_tokens":1000}}}})");
  const std::string row_sql =
      "SELECT status_code || '|' || input_tokens || '|' || output_tokens || '|' || cache_read_tokens || '|' "
      "|| "
      "total_cost_usd || '|' || coalesce(error_message, '') FROM proxy_request_logs";
  int n = 0;
  for (const auto& [name, chunks] : line_end_forms({kCreated, kDelta, completed})) {
    SCOPED_TRACE(name);
    larkspan::EventRecorder events;
    RelayHarness h;
    MockReply reply = MockReply::sse(chunks);
    reply.delay_between_chunks = std::chrono::milliseconds(10);  // separate reads on the proxy's side
    h.mock.set_reply(reply);
    const std::string thread = fmt::format("0190a5c3-1111-4222-8333-4444555566{:02}", n++);
    auto answer =
        h.post("/responses", kRequest, {{"x-codex-thread-id", thread}, {"x-codex-turn-id", "turn-1"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, joined(chunks));
    const auto read = events_a_client_reads(answer.body);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[2].event, "response.completed");
    EXPECT_EQ(h.query_row(row_sql), "200|1200|3000|1000|0.030375|");
    EXPECT_EQ(h.rows(), 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events.named("turn-cost").empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(events.named("turn-cost").size(), 1u);
    EXPECT_EQ(events.named("turn-cost").front().payload.at("threadId").as_string(), thread);
  }
}

// The Chat Completions relay reads its stream's usage whichever line ends it uses.
TEST(RelayE2E, EveryLineEndGivesAChatRelayTheSameRow) {
  const std::vector<std::string> chat = {
      "data: "
      "{\"id\":\"c1\",\"model\":\"test-model-x\",\"object\":\"chat.completion.chunk\",\"choices\":[{"
      "\"index\":0,"
      "\"delta\":{\"role\":\"assistant\",\"content\":\"Hi\"}}]}\n\n",
      "data: "
      "{\"id\":\"c1\",\"model\":\"test-model-x\",\"object\":\"chat.completion.chunk\",\"choices\":[{"
      "\"index\":0,"
      "\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":"
      "3000}}\n\n",
      "data: [DONE]\n\n"};
  const std::string row_sql =
      "SELECT status_code || '|' || input_tokens || '|' || output_tokens || '|' || total_cost_usd || '|' || "
      "coalesce(error_message, '') FROM proxy_request_logs";
  std::string lf_row;
  for (const auto& [name, chunks] : line_end_forms(chat)) {
    SCOPED_TRACE(name);
    RelayHarness h;
    MockReply reply = MockReply::sse(chunks);
    reply.delay_between_chunks = std::chrono::milliseconds(10);
    h.mock.set_reply(reply);
    auto answer = h.post("/v1/chat/completions", R"({"model":"test-model-x","stream":true,"messages":[]})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, joined(chunks));
    const auto row = h.query_row(row_sql);
    if (lf_row.empty()) {
      lf_row = row;
      EXPECT_TRUE(row.starts_with("200|1200|3000|")) << row;
    }
    EXPECT_EQ(row, lf_row);
    EXPECT_EQ(h.rows(), 1);
  }
}

// A stateless request's stream is held only until an event past its start says what it is;
// from then on each event reaches the client before the upstream sends the next, whichever line
// ends the stream uses.
TEST(RelayE2E, AfterTheStreamStartCheckEveryLineEndGoesOnEventByEvent) {
  const std::string stateless = R"({"model":"test-model-x","stream":true,"store":false,"input":"hi"})";
  const std::string in_progress = frame(
      "response.in_progress",
      R"({"type":"response.in_progress","response":{"id":"resp_42","status":"in_progress","output":[]}})");
  const std::string created =
      frame("response.created",
            R"({"type":"response.created","response":{"id":"resp_42","status":"in_progress","output":[]}})");
  for (const auto& [name, chunks] :
       line_end_forms({created, in_progress, delta("one"), delta("two"), delta("three"), kCompleted})) {
    SCOPED_TRACE(name);
    RelayHarness h;
    std::mutex mutex;
    std::condition_variable read_more;
    std::size_t client_read = 0;  // the events the client has read
    std::vector<std::string> late;
    MockReply reply = MockReply::sse(chunks);
    // Before each piece past the first output event: the events the pieces before it end, which
    // the client must have read by now.
    reply.before_chunk = [&, chunks = chunks](std::size_t i) {
      std::string before;
      for (std::size_t k = 0; k < i; ++k) before += chunks[k];
      const std::size_t sent = events_a_client_reads(before).size();
      if (sent < 3) return;
      std::unique_lock lock(mutex);
      if (!read_more.wait_for(lock, std::chrono::seconds(10), [&] { return client_read >= sent; }))
        late.push_back(fmt::format("piece {}: the client had {} of {} events", i, client_read, sent));
    };
    h.mock.set_reply(reply);

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), h.port});
    const std::string target = std::string("/u/") + kRelayToken + "/responses";
    boost::asio::write(socket,
                       boost::asio::buffer("POST " + target +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                           "application/json\r\nConnection: close\r\nContent-Length: " +
                                           std::to_string(stateless.size()) + "\r\n\r\n" + stateless));
    std::string raw;
    std::array<char, 4096> buffer{};
    for (;;) {
      boost::system::error_code ec;
      const auto n = socket.read_some(boost::asio::buffer(buffer), ec);
      if (ec) break;
      raw.append(buffer.data(), n);
      const auto head_end = raw.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const auto read =
          events_a_client_reads(without_chunk_framing(std::string_view(raw).substr(head_end + 4)));
      std::lock_guard lock(mutex);
      client_read = read.size();
      read_more.notify_all();
    }
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(client_read, 6u);
      EXPECT_TRUE(late.empty()) << fmt::format("{}", fmt::join(late, "; "));
    }
    const auto head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(without_chunk_framing(std::string_view(raw).substr(head_end + 4)), joined(chunks));
  }
}

TEST(RelayE2E, ClientLeavingMidStreamEndsTheRelayAndTheServerGoesOn) {
  RelayHarness h;
  std::vector<std::string> frames{kCreated};
  for (int i = 0; i < 400; ++i) frames.push_back(kDelta);
  frames.push_back(kCompleted);
  MockReply slow = MockReply::sse(frames);
  slow.delay_between_chunks = std::chrono::milliseconds(50);  // twenty seconds in all
  h.mock.set_reply(slow);

  const auto started = std::chrono::steady_clock::now();
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), h.port});
    const std::string target = std::string("/u/") + kRelayToken + "/responses";
    const std::string head = "POST " + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                             "Content-Length: " + std::to_string(kRequest.size()) + "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head + kRequest));
    std::string seen;
    std::array<char, 4096> buffer{};
    while (seen.find("response.output_text.delta") == std::string::npos) {
      boost::system::error_code ec;
      const auto n = socket.read_some(boost::asio::buffer(buffer), ec);
      ASSERT_FALSE(ec) << ec.message();
      seen.append(buffer.data(), n);
    }
    // The client goes away after the first delta.
  }
  // The relay notices, drops the upstream stream and records the stream as one its client
  // left, long before the upstream would have ended it.
  ASSERT_TRUE(wait_until([&] { return h.rows() == 1; }, std::chrono::seconds(15)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
  EXPECT_EQ(h.query("SELECT status_code || '|' || error_message FROM proxy_request_logs"),
            "499|The client went away while the response was being sent");

  h.mock.set_reply(MockReply::sse({kCreated, kDelta, kCompleted}));
  auto answer = h.post("/responses", kRequest);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kCreated + kDelta + kCompleted);
}

TEST(RelayE2E, EachUpstreamReadGoesOutInOneWriteAndTheLastEventWithTheClosingChunk) {
  RelayHarness h;
  const std::string burst = delta("one") + delta("two") + delta("three");
  MockReply reply;
  reply.streamed = true;
  reply.raw_chunks = true;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  // Three upstream writes, 150 ms apart: the first event; three events (three chunks) at once;
  // the last event with the upstream's closing chunk.
  reply.chunks = {http_chunk(kCreated),
                  http_chunk(delta("one")) + http_chunk(delta("two")) + http_chunk(delta("three")),
                  http_chunk(kCompleted) + "0\r\n\r\n"};
  reply.delay_between_chunks = std::chrono::milliseconds(150);
  h.mock.set_reply(reply);

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), h.port});
  const std::string target = std::string("/u/") + kRelayToken + "/responses";
  boost::asio::write(socket, boost::asio::buffer("POST " + target +
                                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                                 "application/json\r\nContent-Length: " +
                                                 std::to_string(kRequest.size()) + "\r\n\r\n" + kRequest));
  std::string seen;
  auto read_until = [&](const std::string& text) {
    std::array<char, 4096> buffer{};
    while (seen.find(text) == std::string::npos) {
      boost::system::error_code ec;
      const auto n = socket.read_some(boost::asio::buffer(buffer), ec);
      if (ec) return false;
      seen.append(buffer.data(), n);
    }
    return true;
  };
  const int fd = socket.native_handle();
  ASSERT_TRUE(read_until(kCreated));
  const auto before_burst = data_segments_received(fd);
  ASSERT_TRUE(read_until(delta("three")));
  const auto before_last = data_segments_received(fd);
  ASSERT_TRUE(read_until(kCompleted + "\r\n0\r\n\r\n"));
  const auto after_last = data_segments_received(fd);

  EXPECT_EQ(before_last - before_burst, 1u) << "the events of one upstream read in one write";
  EXPECT_EQ(after_last - before_last, 1u) << "the last event and the closing chunk in one write";
  const auto head_end = seen.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200")) << seen.substr(0, head_end);
  EXPECT_EQ(seen.substr(head_end + 4),
            http_chunk(kCreated) + http_chunk(burst) + http_chunk(kCompleted) + "0\r\n\r\n");
  socket.close();
  // Ended with its last event, the stream is still priced and recorded as complete.
  EXPECT_EQ(h.query_row("SELECT status_code || '|' || total_cost_usd FROM proxy_request_logs"),
            "200|0.003375");
}
