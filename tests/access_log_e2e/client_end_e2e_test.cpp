// How the proxy meets the end of its client, end to end: the real proxy on loopback, taken over
// for Codex, in front of a mock Responses provider (its stream relayed as it comes) or a mock
// Chat Completions or Anthropic Messages provider (its reply converted), with a raw socket
// client. A client that leaves while the provider is silent, before or after the reply's head
// reached Codex, ends the provider's request at once and its reply is recorded as not
// completed, in the request log as a request whose client went away; a client that only shuts
// down its sending side after its request gets its whole reply, recorded as such; an HTTP/1.0
// client gets a stream it can read, ended by the connection's close.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/takeover/provider_road.hpp"

namespace larkspan::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStreamTurn =
    R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kWholeTurn = R"({"model":"gpt-test","input":[{"role":"user","content":"hi"}]})";

std::string chat_text(std::string_view text) {
  return fmt::format(
      R"(data: {{"id":"c1","object":"chat.completion.chunk","model":"gpt-test","choices":[{{"index":0,"delta":{{"content":"{}"}},"finish_reason":null}}]}})"
      "\n\n",
      text);
}

const std::string kChatEnd =
    R"(data: {"id":"c1","object":"chat.completion.chunk","model":"gpt-test","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
    "\n\ndata: [DONE]\n\n";

/// The two roads a stream takes to Codex.
struct Road {
  const char* name;
  const char* api_format;
};
constexpr Road kRelayed{"relayed Responses stream", "openai_responses"};
constexpr Road kConverted{"converted Chat stream", "openai_chat"};
constexpr Road kAnthropic{"converted Anthropic reply", "anthropic"};

/// The request-log text of a request whose client went away before its reply's head.
constexpr std::string_view kClientLeftRow = "The client went away before the response was sent";
/// The request-log text of a stream whose client went away before its response completed.
constexpr std::string_view kClientLeftStreamRow = "The client went away while the response was being sent";

/// One taken-over proxy in front of one mock provider.
struct ClientEndRoad {
  explicit ClientEndRoad(const Road& road) {
    const auto url = connect_provider(f, mock, {"Mock provider", road.api_format, "sk-client-end"});
    static const std::regex shape(R"(http://127\.0\.0\.1:(\d+)(/u/[^/]+/v1))");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(url, m, shape)) << url;
    if (m.empty()) return;
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
    responses_path = std::string(m[2]) + "/responses";
  }

  std::string request(std::string_view body, std::string_view version = "1.1") const {
    return fmt::format(
        "POST {} HTTP/{}\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n{}",
        responses_path, version, body.size(), body);
  }

  /// The access-log row of the one Responses request, once its reply is recorded as `completed`.
  bool recorded(int completed) {
    return eventually([&] {
      return f.count(fmt::format("SELECT COUNT(*) FROM proxy_access_logs WHERE path = '/v1/responses' AND "
                                 "status_code = 200 AND completed = {}",
                                 completed)) == 1;
    });
  }

  MainRoadFixture f;
  MockUpstream mock;
  std::uint16_t port = 0;
  std::string responses_path;
};

/// A client on a raw socket: what it sends, when it stops sending, how it leaves.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view bytes) {
    while (connected_ && !bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }
  /// Shuts down the sending side only: the client still reads.
  void half_close() { ::shutdown(fd_, SHUT_WR); }

  /// Reads until `text` has arrived (true), or the server closed or 30 s passed (false).
  bool read_until(std::string_view text) {
    while (received_.find(text) == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }
  /// Reads until the server closes (30 s at most).
  void read_to_end() {
    while (read_some()) {
    }
  }
  /// Closes the socket: with `reset`, the connection is reset instead of ended.
  void leave(bool reset) {
    if (reset) {
      const linger abort{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd_);
    fd_ = -1;
  }
  const std::string& received() const { return received_; }
  bool closed_by_server() const { return closed_; }

 private:
  bool read_some() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) return false;
    char piece[16384];
    const auto n = ::recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) {
      closed_ = n == 0;
      return false;
    }
    received_.append(piece, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

// The provider sends the start of its answer and then nothing. The client reads that start
// and leaves, closing its socket or resetting the connection, or closing it after it had shut
// down its sending side with its request: the proxy ends the provider's request (it does not
// wait for bytes that may never come) and records the reply as not completed. The request log
// has it as the client's leave (499, no tokens, no cost), never as a stream the provider broke
// off, and the provider is not counted as failing.
TEST(ClientEndEndToEnd, AClientThatLeavesWhileTheProviderIsSilentEndsBothSides) {
  enum class Leave { Close, Reset, HalfCloseThenClose };
  const std::string left_rows = fmt::format(
      "SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 499 AND error_message = '{}' AND "
      "is_streaming = 1 AND input_tokens = 0 AND output_tokens = 0 AND total_cost_usd = '0'",
      kClientLeftStreamRow);
  for (const auto& road : {kRelayed, kConverted, kAnthropic}) {
    for (const auto leave : {Leave::Close, Leave::Reset, Leave::HalfCloseThenClose}) {
      SCOPED_TRACE(fmt::format("{}, {}", road.name,
                               leave == Leave::Close   ? "closed"
                               : leave == Leave::Reset ? "reset"
                                                       : "half-closed, then closed"));
      ClientEndRoad r(road);
      MockReply silent =
          road.api_format == kRelayed.api_format
              ? MockReply::sse(
                    {"event: response.created\ndata: "
                     R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress"}})"
                     "\n\n"})
          : road.api_format == kConverted.api_format
              ? MockReply::sse({chat_text("Hel")})
              : MockReply::sse(
                    {"event: message_start\ndata: "
                     R"({"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[],"usage":{"input_tokens":3,"output_tokens":0}}})"
                     "\n\nevent: content_block_start\ndata: "
                     R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
                     "\n\nevent: content_block_delta\ndata: "
                     R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"
                     "\n\n"});
      silent.stall_after_body = true;
      r.mock.set_reply(silent);
      RawClient client(r.port);
      ASSERT_TRUE(client.send(r.request(kStreamTurn)));
      if (leave == Leave::HalfCloseThenClose) client.half_close();
      ASSERT_TRUE(client.read_until("response.created")) << client.received();
      ASSERT_TRUE(eventually([&] { return r.mock.open_connection_count() == 1; }));
      client.leave(leave == Leave::Reset);
      EXPECT_TRUE(eventually([&] { return r.mock.open_connection_count() == 0; }))
          << "the provider's request is still open";
      EXPECT_TRUE(r.recorded(0));
      EXPECT_TRUE(eventually([&] { return r.f.count(left_rows) == 1; })) << r.f.text(
          "SELECT group_concat(status_code || ' ' || ifnull(error_message, ''), '; ') FROM "
          "proxy_request_logs");
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(r.f.count("SELECT COUNT(*) FROM proxy_request_logs"), 1);
      EXPECT_EQ(r.f.count("SELECT COUNT(*) FROM provider_health WHERE consecutive_failures > 0"), 0)
          << "the provider is blamed for the client's leaving";
    }
  }
}

// The provider has the request and says nothing yet, or sends the head of a whole reply and then
// nothing, or answers a while later. The client leaves before the proxy sent it any reply: the
// proxy ends the provider's request at once (it does not wait for an answer nobody will read),
// whatever the provider's format and whether the client asked for a stream, and no reply is
// recorded as served: the access log has the request as 499, the request log as a request whose
// client went away, never as a priced reply; and the provider is not counted as failing.
TEST(ClientEndEndToEnd, AClientThatLeavesBeforeItsReplyEndsTheProvidersRequest) {
  struct Provider {
    const char* name;
    std::function<MockReply(const Road&)> reply;
    bool silent;  // its connection stays open until the proxy ends it
  };
  const std::vector<Provider> providers = {
      {"silent before its head",
       [](const Road&) {
         MockReply reply;
         reply.stall_before_head = true;
         return reply;
       },
       true},
      {"silent after a whole reply's head",
       [](const Road&) {
         // A JSON body that begins and never ends.
         MockReply reply;
         reply.headers = {{"Content-Type", "application/json"}};
         reply.streamed = true;
         reply.chunks = {R"({"id":"resp_1",)"};
         reply.stall_after_body = true;
         return reply;
       },
       true},
      {"answering a while later",
       [](const Road& road) {
         auto reply = road.api_format == kRelayed.api_format     ? MockReply::responses_json("Late")
                      : road.api_format == kConverted.api_format ? MockReply::chat_json("Late")
                                                                 : MockReply::anthropic_json("Late");
         reply.delay_before_head = 800ms;
         return reply;
       },
       false},
  };
  for (const auto& road : {kRelayed, kConverted, kAnthropic}) {
    for (const auto turn : {kWholeTurn, kStreamTurn}) {
      const auto client_left_rows = fmt::format(
          "SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 499 AND error_message = '{}' AND "
          "model = 'gpt-test' AND is_streaming = {} AND input_tokens = 0 AND output_tokens = 0 AND "
          "total_cost_usd = '0'",
          kClientLeftRow, turn == kStreamTurn ? 1 : 0);
      for (const auto& provider : providers) {
        SCOPED_TRACE(fmt::format("{}, {} turn, provider {}", road.name,
                                 turn == kStreamTurn ? "streamed" : "whole", provider.name));
        ClientEndRoad r(road);
        r.mock.set_reply(provider.reply(road));
        RawClient client(r.port);
        ASSERT_TRUE(client.send(r.request(turn)));
        ASSERT_TRUE(eventually([&] { return r.mock.request_count() == 1; }));
        client.leave(false);
        if (provider.silent) {
          EXPECT_TRUE(eventually([&] { return r.mock.open_connection_count() == 0; }))
              << "the provider's request is still open";
        }
        EXPECT_TRUE(eventually([&] { return r.f.count(client_left_rows) == 1; })) << r.f.text(
            "SELECT group_concat(status_code || ' ' || ifnull(error_message, ''), '; ') "
            "FROM proxy_request_logs");
        EXPECT_TRUE(eventually([&] {
          return r.f.count(
                     "SELECT COUNT(*) FROM proxy_access_logs WHERE path = '/v1/responses' AND "
                     "status_code = 499 AND completed = 0") == 1;
        }));
        // A late answer has reached the proxy by the time the provider's connection ends.
        ASSERT_TRUE(eventually([&] { return r.mock.open_connection_count() == 0; }));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(r.f.count("SELECT COUNT(*) FROM proxy_request_logs"), 1);
        EXPECT_EQ(r.f.count("SELECT COUNT(*) FROM proxy_access_logs"), 1);
        EXPECT_EQ(r.f.count("SELECT COUNT(*) FROM provider_health WHERE consecutive_failures > 0"), 0)
            << "the provider is blamed for the client's leaving";
      }
    }
  }
}

// A client that shuts down its sending side right after its request still reads: it gets the
// whole reply and its row says so, whether the provider answers late with a whole reply or
// streams with long quiet spells (only pings, which yield no event to pass on).
TEST(ClientEndEndToEnd, AClientThatHalfClosesAfterItsRequestGetsItsWholeReply) {
  struct Case {
    const char* name;
    Road road;
    std::string_view turn;
    MockReply reply;
    std::string end;  // what the reply ends with
  };
  auto late = MockReply::responses_json("Late but whole");
  late.delay_before_head = 1500ms;
  auto late_stream = MockReply::responses_stream("Late stream");
  late_stream.delay_before_head = 1500ms;
  auto pinging = MockReply::sse({chat_text("Hel")});
  pinging.chunks.insert(pinging.chunks.end(), 30, ": keep-alive\n\n");
  pinging.chunks.push_back(chat_text("lo"));
  pinging.chunks.push_back(kChatEnd);
  pinging.delay_between_chunks = 100ms;
  const std::vector<Case> cases = {
      {"a whole reply after a while", kRelayed, kWholeTurn, late, "Late but whole"},
      {"a relayed stream after a while", kRelayed, kStreamTurn, late_stream, "\r\n0\r\n\r\n"},
      {"a converted stream with quiet spells", kConverted, kStreamTurn, pinging, "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientEndRoad r(c.road);
    r.mock.set_reply(c.reply);
    RawClient client(r.port);
    ASSERT_TRUE(client.send(r.request(c.turn)));
    client.half_close();
    client.read_to_end();
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 ")) << client.received();
    EXPECT_NE(client.received().find(c.end), std::string::npos) << client.received();
    if (c.turn == kStreamTurn) {
      EXPECT_NE(client.received().find("response.completed"), std::string::npos) << client.received();
    }
    EXPECT_TRUE(r.recorded(1));
    EXPECT_EQ(r.f.count("SELECT COUNT(*) FROM proxy_access_logs WHERE status_code = 499"), 0);
  }
}

// HTTP/1.0 has no chunked body: a streamed reply to an HTTP/1.0 client goes unframed and ends
// when the proxy closes the connection, relayed or converted alike.
TEST(ClientEndEndToEnd, AnHttpOneZeroClientReadsAStreamEndedByTheClose) {
  for (const auto& road : {kRelayed, kConverted}) {
    SCOPED_TRACE(road.name);
    ClientEndRoad r(road);
    r.mock.set_reply(road.api_format == kRelayed.api_format ? MockReply::responses_stream("One zero")
                                                            : MockReply::chat_stream("One zero"));
    RawClient client(r.port);
    ASSERT_TRUE(client.send(r.request(kStreamTurn, "1.0")));
    client.read_to_end();
    EXPECT_TRUE(client.closed_by_server());
    const auto& got = client.received();
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got;
    const auto head = got.substr(0, head_end + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200 ")) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    // The events themselves, from the first byte of the body to the last.
    const auto body = got.substr(head_end + 4);
    EXPECT_TRUE(body.starts_with("event: ") || body.starts_with("data: ")) << body;
    EXPECT_NE(body.find("One zero"), std::string::npos) << body;
    EXPECT_NE(body.find("response.completed"), std::string::npos) << body;
    EXPECT_TRUE(body.ends_with("\n\n")) << body;
    EXPECT_TRUE(r.recorded(1));
  }
}

}  // namespace
}  // namespace larkspan::testing
