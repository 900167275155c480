// A Chat Completions provider through the real proxy on loopback: Responses
// requests arrive at the mock as Chat requests, Chat replies (streamed and
// whole) come back as Responses events and objects, tool calls split across
// chunks become whole function calls, a continued turn gets its calls put back,
// and the request log carries the converted usage.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <string>

#include "base/support/event_bus.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"
#include "support/sse_client.hpp"
#include "support/takeover/provider_road.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// All three arguments are raw JSON text. A finish reason needs its own quotes, as in "\"stop\"",
// and extra must begin with a comma because it lands right after the choices array.
std::string chunk(std::string_view delta, std::string_view finish = "null", std::string_view extra = "") {
  return fmt::format(
      R"(data: {{"id":"chatcmpl-9","model":"gpt-test","created":1,"choices":[{{"index":0,"delta":{},"finish_reason":{}}}]{}}})"
      "\n\n",
      delta, finish, extra);
}

// Takes the text after each "event: " (7 characters) up to the line end, in order and with
// repeats, so that whole sequences can be compared. If the last line has no line end, substr stops
// at the end of the body.
std::vector<std::string> event_names(std::string_view body) {
  std::vector<std::string> names;
  for (auto at = body.find("event: "); at != std::string_view::npos; at = body.find("event: ", at + 1)) {
    auto end = body.find('\n', at);
    names.emplace_back(body.substr(at + 7, end - at - 7));
  }
  return names;
}

// Each test has its own proxy fixture and mock, so request counts and log rows start from zero.
class ChatProvider : public ::testing::Test {
 protected:
  // f and mock are already built when this runs. The returned address is the client's route into
  // the proxy, which leads to the mock.
  void SetUp() override { url = connect_provider(f, mock, {"Chat relay", "openai_chat", "sk-chat-secret"}); }
  MainRoadFixture f;
  MockUpstream mock;
  std::string url;
};

TEST_F(ChatProvider, StreamedTextArrivesAsTheResponsesEventSequence) {
  // The usage comes in a chunk of its own with an empty choices array after the finish reason, so
  // the converter must keep reading past "stop" to get the token counts.
  mock.set_reply(MockReply::sse(
      {chunk(R"({"role":"assistant","content":"Hel"})"), chunk(R"({"content":"lo"})", "\"stop\""),
       R"(data: {"id":"chatcmpl-9","choices":[],"usage":{"prompt_tokens":100000,"completion_tokens":10000}})"
       "\n\n",
       "data: [DONE]\n\n"}));
  auto answer = post_responses(url, R"({"model":"gpt-test","instructions":"S","input":"hi","stream":true})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Two text chunks give two delta events, framed by the added and done events of the part and the
  // item. The completed event has to be last.
  EXPECT_EQ(event_names(answer.body),
            (std::vector<std::string>{"response.created", "response.in_progress",
                                      "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.output_text.delta",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.completed"}))
      << answer.body;
  // The Responses id is the Chat id with "resp_" in front; later turns refer to it as
  // previous_response_id.
  EXPECT_NE(answer.body.find(R"("id":"resp_chatcmpl-9")"), std::string::npos) << answer.body;

  ASSERT_EQ(mock.request_count(), 1u);
  const auto seen = mock.requests()[0];
  EXPECT_NE(seen.target.find("/chat/completions"), std::string::npos) << seen.target;
  EXPECT_EQ(seen.header("authorization").value_or(""), "Bearer sk-chat-secret");
  const auto sent = json::parse(seen.body);
  // The instructions become the system message, and a plain string as input becomes one user
  // message.
  EXPECT_EQ(json::serialize(sent.at("messages")),
            R"([{"role":"system","content":"S"},{"role":"user","content":"hi"}])");
  // The client did not ask for usage. The proxy has to add this, as a Chat stream otherwise leaves
  // the counts out.
  EXPECT_EQ(sent.at("stream_options").at("include_usage"), true);

  // The row can be written after the client has its reply, so the test polls. The reads below rely
  // on this row being there.
  ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }));
  EXPECT_EQ(f.count("SELECT input_tokens FROM proxy_request_logs"), 100000);
  EXPECT_EQ(f.count("SELECT output_tokens FROM proxy_request_logs"), 10000);
  // The cost is stored in dollars; multiplied by 1000 and rounded it can be compared as an
  // integer, so 0.225 becomes 225.
  EXPECT_EQ(
      f.count("SELECT CAST(ROUND(CAST(total_cost_usd AS REAL) * 1000) AS INTEGER) FROM proxy_request_logs"),
      225)
      << f.text("SELECT total_cost_usd FROM proxy_request_logs");
}

// The converted reply, its row and its turn-cost are the same whichever line ends the Chat
// upstream's stream uses.
TEST_F(ChatProvider, EveryLineEndOfTheUpstreamGivesTheSameReplyRowAndTurnCost) {
  // The same reply as in the test before, written with plain LF; line_end_forms() derives the
  // variants from it.
  const std::vector<std::string> lf = {
      chunk(R"({"role":"assistant","content":"Hel"})"), chunk(R"({"content":"lo"})", "\"stop\""),
      R"(data: {"id":"chatcmpl-9","choices":[],"usage":{"prompt_tokens":100000,"completion_tokens":10000}})"
      "\n\n",
      "data: [DONE]\n\n"};
  const std::vector<std::string> names = {"response.created",           "response.in_progress",
                                          "response.output_item.added", "response.content_part.added",
                                          "response.output_text.delta", "response.output_text.delta",
                                          "response.output_text.done",  "response.content_part.done",
                                          "response.output_item.done",  "response.completed"};
  larkspan::EventRecorder events;
  // Serves as the number for the reply id and the thread id, and after the increment as the number
  // of rows expected in the log.
  std::int64_t n = 0;
  for (const auto& [name, chunks] : line_end_forms(lf)) {
    SCOPED_TRACE(name);
    // A reply id of its own: the request log keeps one row per reply.
    MockReply reply = MockReply::sse(replaced(chunks, "\"chatcmpl-9\"", fmt::format("\"chatcmpl-l{}\"", n)));
    reply.delay_between_chunks = 10ms;  // separate reads on the proxy's side
    mock.set_reply(reply);
    // Two digits complete the last group to twelve, so each form has a thread id in full UUID
    // shape and its cost event cannot be mistaken for another's.
    const std::string thread = fmt::format("0190a5c3-1111-4222-8333-4444555566{:02}", n);
    auto answer = post_turn(url, R"({"model":"gpt-test","input":"hi","stream":true})", thread);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(event_names(answer.body), names) << answer.body;
    // Parses the reply with an SSE reader instead of searching the text, so the last event is the
    // one a real client would act on.
    const auto read = events_a_client_reads(answer.body);
    ASSERT_FALSE(read.empty());
    // The sequence checked above ends with response.completed, so this is the event with the
    // finished output. "Hel" and "lo" must have been joined there.
    const auto completed = json::parse(read.back().data);
    EXPECT_EQ(completed.at("response").at("output").at(0).at("content").at(0).at("text"), "Hello");
    // Raised before the row check: after the first form one row is expected, after the second two.
    ++n;
    ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == n; }));
    // Joins the columns into one text so that a single comparison covers them all. The newest row
    // belongs to this form, as the count above has just confirmed.
    EXPECT_EQ(
        f.text("SELECT status_code || '|' || input_tokens || '|' || output_tokens || '|' || total_cost_usd "
               "FROM proxy_request_logs ORDER BY rowid DESC LIMIT 1"),
        "200|100000|10000|0.225");
    ASSERT_TRUE(eventually([&] { return turn_cost_announced(events, thread); }));
  }
}

/// Reads a raw reply from the proxy until `text` arrived.
class RawReader {
 public:
  // Sends the request over a plain socket so that the test sees the chunk framing and the packets,
  // which an HTTP client would hide. Connecting and writing throw on failure.
  RawReader(std::string_view route_url, std::string_view body) : socket_(io_) {
    // "http://127.0.0.1:PORT/u/TOKEN/v1"
    const std::string rest(route_url.substr(std::string_view("http://127.0.0.1:").size()));
    // What is left of the address is "PORT/u/TOKEN/v1": the part before the first slash is the
    // port, and the part from it on is the path.
    const auto port = static_cast<std::uint16_t>(std::stoi(rest.substr(0, rest.find('/'))));
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string head = "POST " + rest.substr(rest.find('/')) +
                             "/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    // No "Connection: close" is sent, so the proxy may keep the connection open after the reply;
    // the reader must stop on a known text and not wait for the end.
    boost::asio::write(socket_, boost::asio::buffer(head + std::string(body)));
  }
  // seen grows across calls and is searched from its start, so a text that arrived earlier is
  // found without another read. Returns false once the connection ends or fails before the text
  // has come.
  bool read_until(std::string_view text) {
    std::array<char, 4096> buffer{};
    while (seen.find(text) == std::string::npos) {
      boost::system::error_code ec;
      const auto n = socket_.read_some(boost::asio::buffer(buffer), ec);
      if (ec) return false;
      seen.append(buffer.data(), n);
    }
    return true;
  }
  // A running total for this connection; only the difference between two calls says anything about
  // one part of the reply.
  std::uint32_t segments() { return data_segments_received(socket_.native_handle()); }
  std::string seen;

 private:
  // The socket uses the context, so io_ must be declared first and thereby destroyed last.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// The upstream's last read (the closing delta and the usage, with or without "[DONE]", and
// its closing chunk) becomes the converted reply's closing events, written with the client's
// closing chunk.
// A stream that ends well but brings no usage records nothing, and says so in the Chat
// path's own words.
TEST_F(ChatProvider, AStreamWithoutUsageIsNotRecorded) {
  // The stream finishes normally, and the missing usage is the only thing unusual about it.
  mock.set_reply(MockReply::chat_stream("no usage here"));
  // Created before the request, as it has to be listening when the line is written.
  LogCapture log;
  auto answer = post_responses(url, R"({"model":"gpt-test","input":"hi","stream":true})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("response.completed"), std::string::npos) << answer.body;
  // Waiting for the log line first makes the zero count below meaningful: by then the decision not
  // to record has been taken.
  ASSERT_TRUE(eventually([&] { return log.contains("[Codex] 流式响应 usage 全 0 或缺失，跳过消费记录"); }))
      << log.text();
  EXPECT_FALSE(log.contains("流式响应缺少 usage 统计")) << log.text();
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM proxy_request_logs"), 0);
}

TEST_F(ChatProvider, TheConvertedReplyEndsWithTheUpstreamsLastReadInOneWrite) {
  // Frames data as one HTTP chunk: the size in hex, then the data, each followed by CRLF. Sixteen
  // bytes of data start with "10".
  auto http_chunk = [](std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
  std::int64_t output_tokens = 1;
  // An empty string stands for an upstream that closes without [DONE]; the reply must look the
  // same to the client.
  for (const std::string done : {"data: [DONE]\n\n", ""}) {
    ++output_tokens;  // each turn's own row
    const std::string usage = fmt::format(
        R"(data: {{"id":"chatcmpl-9","choices":[],"usage":{{"prompt_tokens":10,"completion_tokens":{}}}}})"
        "\n\n",
        output_tokens);
    MockReply reply;
    reply.streamed = true;
    // The chunks below already hold their own size lines, so the mock must send them as they are.
    reply.raw_chunks = true;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    std::string last = http_chunk(chunk(R"({"content":"lo"})", "\"stop\"")) + http_chunk(usage);
    if (!done.empty()) last += http_chunk(done);
    // The first write holds just the opening text. The second holds the last delta, the usage,
    // [DONE] if there is one, and the final zero chunk, so the proxy can get them all in a single
    // read.
    reply.chunks = {http_chunk(chunk(R"({"role":"assistant","content":"Hel"})")), last + "0\r\n\r\n"};
    // Leaves time to read the first delta and take the segment count before the second write goes
    // out.
    reply.delay_between_chunks = 150ms;
    mock.set_reply(reply);

    auto reader = std::make_unique<RawReader>(url, R"({"model":"gpt-test","input":"hi","stream":true})");
    ASSERT_TRUE(reader->read_until(R"("delta":"Hel")")) << reader->seen;
    // Taken once "Hel" has arrived, so what is counted from here on belongs to the closing part.
    const auto before_last = reader->segments();
    ASSERT_TRUE(reader->read_until("\r\n0\r\n\r\n")) << reader->seen;
    // One segment means one write by the proxy. Sending each event, or the closing chunk, by
    // itself would show up as more.
    EXPECT_EQ(reader->segments() - before_last, 1u) << done;
    // Read from the left: the blank line that ends the last event, the CRLF that ends its chunk,
    // then the zero chunk that ends the body.
    EXPECT_TRUE(reader->seen.ends_with("\n\n\r\n0\r\n\r\n")) << reader->seen;
    // The cut falls inside the data of the first delta, after its event line. The first name found
    // is therefore that of the "lo" delta.
    const auto closing = reader->seen.substr(reader->seen.find(R"("delta":"Hel")"));
    EXPECT_EQ(event_names(closing),
              (std::vector<std::string>{"response.output_text.delta", "response.output_text.done",
                                        "response.content_part.done", "response.output_item.done",
                                        "response.completed"}))
        << closing;
    reader.reset();  // the server is done with the connection
    // The token count differs between the two rounds (2, then 3), so the second round cannot be
    // satisfied by the row of the first.
    EXPECT_TRUE(eventually([&] {
      return f.count("SELECT output_tokens FROM proxy_request_logs ORDER BY rowid DESC LIMIT 1") ==
             output_tokens;
    })) << done;
  }
}

TEST_F(ChatProvider, StreamOutcomesWithoutFinishReasonAndWithThinkBlocks) {
  struct Case {
    std::vector<std::string> events;
    std::string expected;    // text the converted stream must hold
    std::string failed_row;  // the error of the failed row the stream leaves (empty: none asked)
  };
  // In order: [DONE] with no content at all is a truncated stream; text and [DONE] without a
  // finish reason gives an incomplete response; a think block in the text becomes a reasoning
  // item; and a body that just stops after text is incomplete and also logged as failed.
  const Case cases[] = {
      {{"data: [DONE]\n\n"},
       R"("type":"stream_truncated")",
       "The upstream reported that the response failed"},
      {{chunk(R"({"content":"partial"})"), "data: [DONE]\n\n"}, R"("status":"incomplete")", ""},
      {{chunk(R"({"content":"<think>plan</think>Answer"})", "\"stop\""), "data: [DONE]\n\n"},
       R"("type":"reasoning","status":"in_progress")",
       ""},
      // The upstream's body ends after text, with neither "[DONE]" nor a finish reason.
      {{chunk(R"({"content":"cut"})")},
       R"("status":"incomplete")",
       "The stream ended before the response completed"},
  };
  for (const auto& c : cases) {
    mock.set_reply(MockReply::sse(c.events));
    auto answer = post_responses(url, R"({"model":"gpt-test","input":"hi","stream":true})");
    // The client sees 200 in all these cases because the status went out before the stream's end
    // was known. The outcome is in the events, and the failure in the row with status 502.
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find(c.expected), std::string::npos) << answer.body;
    // An empty failed_row only means that the log is not checked for this case.
    if (c.failed_row.empty()) continue;
    // The log is kept across the cases, so the row is looked up by its message, which differs
    // between the two cases that ask for one.
    EXPECT_TRUE(eventually([&] {
      return f.count(fmt::format(
                 "SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 502 AND error_message = '{}'",
                 c.failed_row)) == 1;
    })) << c.failed_row;
  }
}

// The events of a converted stream as a strict client reads them: each one's
// data, checked to carry the event's name as "type" and its "sequence_number".
std::vector<json::value> numbered_events(std::string_view body) {
  // Grows by one per event before the number is checked, so the first event must carry 0 and each
  // later one its own index.
  std::vector<json::value> events;
  for (auto at = body.find("data: "); at != std::string_view::npos; at = body.find("data: ", at + 1)) {
    const auto end = body.find('\n', at);
    // Skips the 6 characters of "data: " and parses up to the line end, so every data line must be
    // a complete JSON value.
    events.push_back(json::parse(body.substr(at + 6, end - at - 6)));
    const auto* number = events.back().as_object().if_contains("sequence_number");
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. A null
    // number fails the check without being read.
    EXPECT_TRUE(number && number->is_number() && number->to_number<std::size_t>() == events.size() - 1)
        << body.substr(at, end - at);
  }
  return events;
}

TEST_F(ChatProvider, AnUpstreamErrorMidStreamReachesTheClientAsTheNumberedLastEvent) {
  mock.set_reply(
      MockReply::sse({chunk(R"({"role":"assistant","content":"Partial"})"),
                      R"(data: {"error":{"message":"quota exhausted","type":"insufficient_quota"}})"
                      "\n\n"}));
  auto answer = post_responses(url, R"({"model":"gpt-test","input":"hi","stream":true})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto events = numbered_events(answer.body);
  // Guards the calls to back() below, which must not be made on an empty vector.
  ASSERT_FALSE(events.empty()) << answer.body;
  // response.failed takes the place of the done events and of response.completed; nothing may
  // follow it.
  EXPECT_EQ(event_names(answer.body),
            (std::vector<std::string>{"response.created", "response.in_progress",
                                      "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.failed"}))
      << answer.body;
  // The upstream's error object is handed on unchanged, type included, so the client can tell a
  // quota problem from other failures.
  EXPECT_EQ(json::serialize(events.back().at("response").at("error")),
            R"({"message":"quota exhausted","type":"insufficient_quota"})");
  // The message cut short is left open: nothing reports it completed.
  EXPECT_TRUE(events.back().at("response").at("output").as_array().empty());
}

TEST_F(ChatProvider, SplitParallelToolCallsAndTheContinuedTurn) {
  // Two calls arrive interleaved and are told apart by index alone. Call 0 gets "" and then
  // {"cmd":"ls"}; call 1 gets {"cmd": and then "pwd"}. Mixing up the indexes would produce
  // arguments that do not parse.
  mock.set_reply(MockReply::sse({
      chunk(
          R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"shell","arguments":""}}]})"),
      chunk(
          R"({"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"shell","arguments":"{\"cmd\":"}}]})"),
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"cmd\":\"ls\"}"}}]})"),
      chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"\"pwd\"}"}}]})", "\"tool_calls\""),
      "data: [DONE]\n\n",
  }));
  const std::string tools = R"("tools":[{"type":"function","name":"shell","parameters":{"type":"object"}}])";
  // The last argument is the session id. The calls of this reply are remembered under it, and the
  // second turn must use the same one to get them back.
  auto first = post_responses(url, R"({"model":"gpt-test","input":"run","stream":true,)" + tools + "}",
                              "0b6a3c1e-5d2f-4a8b-9c7d-1e2f3a4b5c6d");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find(R"("arguments":"{\"cmd\":\"ls\"}")"), std::string::npos) << first.body;
  // This text exists in no single chunk, so finding it shows that the fragments of call_b were
  // joined.
  EXPECT_NE(first.body.find(R"("arguments":"{\"cmd\":\"pwd\"}")"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find(R"("type":"function_call","status":"completed","call_id":"call_b")"),
            std::string::npos);

  mock.set_reply(MockReply::sse({chunk(R"({"content":"done"})", "\"stop\""), "data: [DONE]\n\n"}));
  // Sends only the two outputs. The calls they answer are not in the input, and a Chat provider
  // needs them ahead of the tool messages.
  auto second =
      post_responses(url,
                     R"({"model":"gpt-test","stream":true,"previous_response_id":"resp_chatcmpl-9","input":[)"
                     R"({"type":"function_call_output","call_id":"call_a","output":"a.txt"},)"
                     R"({"type":"function_call_output","call_id":"call_b","output":"/home"}],)" +
                         tools + "}",
                     "0b6a3c1e-5d2f-4a8b-9c7d-1e2f3a4b5c6d");
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_EQ(mock.request_count(), 2u);
  const auto sent = json::parse(mock.requests()[1].body);
  const auto& messages = sent.at("messages").as_array();
  // One restored assistant message with both calls, then one tool message per output. The calls
  // belong in a single message, as they were made in parallel.
  ASSERT_EQ(messages.size(), 3u) << json::serialize(sent);
  EXPECT_EQ(messages[0].at("role"), "assistant");
  EXPECT_EQ(messages[0].at("tool_calls").as_array().size(), 2u);
  EXPECT_EQ(messages[0].at("tool_calls").at(1).at("function").at("arguments"), R"({"cmd":"pwd"})");
  // The whole message is compared, so an additional field would fail the test as well.
  EXPECT_EQ(json::serialize(messages[1]), R"({"role":"tool","tool_call_id":"call_a","content":"a.txt"})");
  EXPECT_EQ(messages[2].at("tool_call_id"), "call_b");

  // Another session never sees these calls.
  post_responses(url,
                 R"({"model":"gpt-test","stream":true,"previous_response_id":"resp_chatcmpl-9","input":[)"
                 R"({"type":"function_call_output","call_id":"call_a","output":"a.txt"}]})",
                 "9f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f");
  ASSERT_EQ(mock.request_count(), 3u);
  // Same response id, different session: only the tool message goes out, with no assistant message
  // before it.
  EXPECT_EQ(json::parse(mock.requests()[2].body).at("messages").as_array().size(), 1u);

  // A session id shorter than the ones Codex sends is not taken as the client's:
  // such a request has no history scope, so nothing is put back.
  post_responses(url,
                 R"({"model":"gpt-test","stream":true,"previous_response_id":"resp_chatcmpl-9","input":[)"
                 R"({"type":"function_call_output","call_id":"call_a","output":"a.txt"}]})",
                 "thread-42");
  ASSERT_EQ(mock.request_count(), 4u);
  EXPECT_EQ(json::parse(mock.requests()[3].body).at("messages").as_array().size(), 1u);
}

// Codex replays the call of the last turn with its arguments blanked out: the provider still
// gets the arguments the call was made with.
TEST_F(ChatProvider, AReplayedCallWithBlankArgumentsReachesTheProviderWithTheStoredOnes) {
  const std::string session = "0b6a3c1e-5d2f-4a8b-9c7d-1e2f3a4b5c6d";
  mock.set_reply(MockReply::sse({
      chunk(
          R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}}]})",
          "\"tool_calls\""),
      "data: [DONE]\n\n",
  }));
  const std::string tools = R"("tools":[{"type":"function","name":"shell","parameters":{"type":"object"}}])";
  // This turn makes the proxy store the call with its real arguments, which the second turn
  // depends on.
  auto first =
      post_responses(url, R"({"model":"gpt-test","input":"run","stream":true,)" + tools + "}", session);
  ASSERT_EQ(first.status, 200) << first.body;

  mock.set_reply(MockReply::sse({chunk(R"({"content":"done"})", "\"stop\""), "data: [DONE]\n\n"}));
  // Unlike the turn above, the input here does contain the call, but with three spaces as its
  // arguments. Blank must be treated like missing, not passed on as a value.
  auto second =
      post_responses(url,
                     R"({"model":"gpt-test","stream":true,"previous_response_id":"resp_chatcmpl-9","input":[)"
                     R"({"type":"function_call","call_id":"call_a","name":"shell","arguments":"   "},)"
                     R"({"type":"function_call_output","call_id":"call_a","output":"a.txt"}],)" +
                         tools + "}",
                     session);
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_EQ(mock.request_count(), 2u);
  const auto sent = json::parse(mock.requests()[1].body);
  const auto& messages = sent.at("messages").as_array();
  // The replayed call and the stored one must merge into a single assistant message. Adding the
  // stored call next to the replayed one would give a third message or a second entry in
  // tool_calls.
  ASSERT_EQ(messages.size(), 2u) << json::serialize(sent);
  ASSERT_EQ(messages[0].at("tool_calls").as_array().size(), 1u) << json::serialize(sent);
  EXPECT_EQ(messages[0].at("tool_calls").at(0).at("function").at("arguments"), R"({"cmd":"ls"})")
      << json::serialize(sent);
}

TEST_F(ChatProvider, WholeReplies) {
  mock.set_reply(MockReply::json(200, R"({"choices":[]})"));
  auto empty = post_responses(url, R"({"model":"gpt-test","input":"hi"})");
  // The upstream said 200, but a reply without choices cannot be converted, so the client gets an
  // error status with the reason.
  EXPECT_EQ(empty.status, 422) << empty.body;
  EXPECT_NE(empty.body.find("Empty choices in chat response"), std::string::npos) << empty.body;

  mock.set_reply(MockReply::json(
      200,
      R"({"id":"chatcmpl-7","model":"gpt-test","choices":[{"message":{"role":"assistant","content":"Whole answer"},"finish_reason":"stop"}],"usage":{"prompt_tokens":100000,"completion_tokens":10000}})"));
  auto whole = post_responses(url, R"({"model":"gpt-test","input":"hi"})");
  ASSERT_EQ(whole.status, 200) << whole.body;
  const auto response = json::parse(whole.body);
  // This reply has its own id, and the prefix is applied to whole replies just as to streams.
  EXPECT_EQ(response.at("id"), "resp_chatcmpl-7");
  EXPECT_EQ(response.at("output").at(0).at("content").at(0).at("text"), "Whole answer");
  // The upstream gave no total, so it has to be computed: 100000 + 10000.
  EXPECT_EQ(response.at("usage").at("total_tokens"), 110000);
  // Filtering on status 200 keeps any row of the failed request before it out of the count and the
  // sums below.
  ASSERT_TRUE(eventually(
      [&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 200") == 1; }));
  EXPECT_EQ(f.count("SELECT input_tokens FROM proxy_request_logs WHERE status_code = 200"), 100000);
  EXPECT_EQ(f.count("SELECT output_tokens FROM proxy_request_logs WHERE status_code = 200"), 10000);

  // A whole reply to a streaming request is replayed as a stream.
  auto replayed = post_responses(url, R"({"model":"gpt-test","input":"hi","stream":true})");
  // The mock still answers with the JSON set above, so the events in this reply can only have been
  // made by the proxy.
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  EXPECT_NE(replayed.body.find("response.completed"), std::string::npos) << replayed.body;
  EXPECT_NE(replayed.body.find("Whole answer"), std::string::npos) << replayed.body;
}

}  // namespace
}  // namespace larkspan::testing

namespace larkspan::testing {
namespace {

// Codex speaks the Responses format and the conversion happens in the proxy, so switching the
// route off would leave a Chat provider unusable. The switch must be refused until another kind of
// provider is current.
TEST_F(ChatProvider, TakeoverStaysOnWhileTheCurrentProviderSpeaksChat) {
  auto off =
      f.takeover.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", false}});
  EXPECT_FALSE(off.ok);
  EXPECT_NE(off.error_text().find("必须保持本地路由开启"), std::string::npos) << off.error_text();
  // "/u/" is part of the proxy's route address. Its presence shows that the refused command left
  // the Codex config alone.
  EXPECT_NE(f.takeover.config().find("/u/"), std::string::npos);

  // With this provider saved, the same command is accepted, so the refusal depends on the
  // provider's format and not on the command.
  f.takeover.save_connection("Responses relay", mock.base_url() + "/v1", "sk-responses", "openai_responses");
  off =
      f.takeover.invoke("set_proxy_takeover_for_app", json::object{{"appType", "codex"}, {"enabled", false}});
  ASSERT_TRUE(off.ok) << off.error_text();
  // After a successful switch-off, no route address may remain in the config, or Codex would still
  // call the proxy.
  EXPECT_EQ(f.takeover.config().find("/u/"), std::string::npos) << f.takeover.config();
}

}  // namespace
}  // namespace larkspan::testing
