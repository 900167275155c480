// The outbound client against the mock upstream and the loopback proxies.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <thread>

#include "base/runtime/network_threads.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/text.hpp"
#include "net/http_client/http_client.hpp"
#include "support/loopback_peers.hpp"
#include "support/loopback_proxies.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"
#include "support/test_certificate.hpp"

// Boost.Asio allocates a coroutine's frame with aligned_alloc and frees it through the frame's
// own operator delete; once both are inlined into a coroutine here, g++ 12 takes them for a
// mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace larkspan::http_client {
namespace {
namespace asio = boost::asio;
using testing::run_on_runtime;
using namespace std::chrono_literals;
using testing::LoopbackProxy;
using testing::MockReply;
using testing::MockUpstream;

struct Outcome {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
  std::size_t pieces = 0;
  std::size_t largest_piece = 0;
  std::optional<TransportError> head_error;
  std::optional<TransportError> body_error;
};

asio::awaitable<Outcome> fetch(Client client, Request request,
                               std::chrono::milliseconds pause_between_reads = 0ms) {
  Outcome out;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    out.head_error = response.error();
    co_return out;
  }
  out.status = response->status();
  out.headers = response->headers();
  for (;;) {
    auto item = co_await response->next();
    if (!item) {
      out.body_error = item.error();
      break;
    }
    if (!*item) break;
    ++out.pieces;
    out.largest_piece = std::max(out.largest_piece, (*item)->size());
    out.body += **item;
    if (pause_between_reads.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, pause_between_reads);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  co_return out;
}

Client make(ClientOptions options = {}) {
  auto c = Client::build(std::move(options));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
  return *c;
}

Request post(const std::string& url, std::string body = R"({"stream":true})") {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers.append("Content-Type", "application/json");
  r.headers.append("Authorization", "Bearer sk-test");
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, SendsRequestAndStreamsSseUnchanged) {
  MockUpstream mock;
  auto reply = MockReply::responses_stream("hi");
  reply.delay_between_chunks = 20ms;
  mock.set_reply(reply);
  auto out = run_on_runtime(fetch(make(), post(mock.base_url() + "/v1/responses?x=1")));
  ASSERT_FALSE(out.head_error) << out.head_error->message;
  ASSERT_FALSE(out.body_error) << out.body_error->message;
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.headers.get("content-type"), "text/event-stream");
  std::string expected;
  for (const auto& c : reply.chunks) expected += c;
  EXPECT_EQ(out.body, expected);

  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/responses?x=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header_count("content-type"), 1u);
  EXPECT_EQ(seen[0].header_count("expect"), 0u);
  EXPECT_EQ(seen[0].body, R"({"stream":true})");
}

TEST(HttpClient, AddsNoContentTypeOfItsOwnAndKeepsRepeatedHeaders) {
  MockUpstream mock;
  mock.set_reply(MockReply::json(200, "{}"));
  Request r;
  r.method = "POST";
  r.url = mock.base_url() + "/x";
  r.body = "abc";
  r.headers.append("x-twice", "1");
  r.headers.append("x-twice", "2");
  r.headers.append("x-empty", "");
  auto out = run_on_runtime(fetch(make(), r));
  ASSERT_FALSE(out.head_error);
  auto seen = mock.requests().at(0);
  EXPECT_EQ(seen.header_count("content-type"), 0u);
  EXPECT_EQ(seen.header_count("x-twice"), 2u);
  EXPECT_EQ(seen.header("x-empty"), "");
}

TEST(HttpClient, GetSendsNoBody) {
  MockUpstream mock;
  mock.set_reply(MockReply::json(200, R"({"ok":true})"));
  Request r;
  r.url = mock.base_url() + "/models";
  r.body = "ignored";
  auto out = run_on_runtime(fetch(make(), r));
  EXPECT_EQ(out.body, R"({"ok":true})");
  auto seen = mock.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
}

TEST(HttpClient, ErrorStatusesAndRedirectsComeBackAsTheyAre) {
  struct Case {
    MockReply reply;
    unsigned status;
  };
  MockReply redirect = MockReply::json(302, "");
  redirect.headers.emplace_back("Location", "/elsewhere");
  std::vector<Case> cases = {
      {MockReply::json(429, R"({"error":{"message":"slow down"}})"), 429},
      {MockReply::html(502, "<html>bad gateway</html>"), 502},
      {redirect, 302},
  };
  for (const auto& c : cases) {
    MockUpstream mock;
    mock.set_reply(c.reply);
    auto out = run_on_runtime(fetch(make(), post(mock.base_url() + "/v1/responses")));
    ASSERT_FALSE(out.head_error);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.reply.chunks.at(0));
    EXPECT_EQ(mock.request_count(), 1u);  // no redirect followed
  }
}

TEST(HttpClient, AConnectionThatSentBytesPastItsReplyIsNeverUsedAgain) {
  // The first reply carries bytes past its length, in the same write or a moment later;
  // every other request gets a plain reply.
  for (bool same_write : {true, false}) {
    testing::KeepAlivePeer peer([same_write](std::size_t number, const std::string&) {
      const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (number != 1) return std::vector<std::string>{plain};
      const std::string extra = "stray bytes past the reply";
      if (same_write) return std::vector<std::string>{plain + extra};
      return std::vector<std::string>{plain, extra};
    });
    const std::string url = fmt::format("http://127.0.0.1:{}/v1/x", peer.port());
    auto client = make();
    auto first = run_on_runtime(fetch(client, post(url)));
    ASSERT_FALSE(first.head_error) << first.head_error->message;
    EXPECT_EQ(first.body, "ok");
    // The stray bytes have come before the next request goes.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (peer.pieces_sent() < (same_write ? 1u : 2u) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 20; ++i) {
      auto out = run_on_runtime(fetch(client, post(url)));
      ASSERT_FALSE(out.head_error) << same_write << " request " << i << ": " << out.head_error->message;
      ASSERT_FALSE(out.body_error) << out.body_error->message;
      EXPECT_EQ(out.status, 200);
      EXPECT_EQ(out.body, "ok");
    }
    EXPECT_EQ(peer.request_count(), 21u);
    EXPECT_EQ(peer.connection_count(), 2u);
  }
}

TEST(HttpClient, ARequestThatFailsOnAReusedConnectionBeforeAnyReplyGoesOnceMoreOnANewOne) {
  // The second request, on the kept connection, meets bytes that are no reply; every
  // other gets a plain reply.
  testing::KeepAlivePeer peer([](std::size_t number, const std::string&) {
    if (number == 2) return std::vector<std::string>{"no reply at all\r\n\r\n"};
    return std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  });
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/x", peer.port());
  auto client = make();
  for (int i = 0; i < 2; ++i) {
    auto out = run_on_runtime(fetch(client, post(url)));
    ASSERT_FALSE(out.head_error) << i << ": " << out.head_error->message;
    EXPECT_EQ(out.body, "ok");
  }
  EXPECT_EQ(peer.request_count(), 3u);
  EXPECT_EQ(peer.connection_count(), 2u);

  // Sent once more only: a new connection that answers no reply fails the request.
  testing::KeepAlivePeer junk(
      [](std::size_t, const std::string&) { return std::vector<std::string>{"junk\r\n\r\n"}; });
  auto out = run_on_runtime(fetch(client, post(fmt::format("http://127.0.0.1:{}/v1/x", junk.port()))));
  ASSERT_TRUE(out.head_error);
  EXPECT_EQ(junk.request_count(), 1u);
}

/// A loopback listener whose accept queue is full: a connect to it waits (its first packet
/// goes unanswered) until the client gives up.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    // The one connection the queue takes, never accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&addr), len), 0);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

TEST(HttpClient, ARequestGivenUpWhileItConnectsLeavesTheNextSocketsWatched) {
  // Each round gives up a request whose connect waits, then sends one to a provider that
  // answers at once and closes: its new socket may take the number of the one given up, and
  // its reply comes as soon as it is sent, not when curl's connect limit passes.
  FullListener stuck;
  MockUpstream mock;
  MockReply reply = MockReply::json(200, "{}");
  reply.headers.emplace_back("Connection", "close");
  mock.set_reply(reply);
  ClientOptions options;
  options.connect_timeout = 8s;
  auto client = make(options);
  using namespace asio::experimental::awaitable_operators;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto gave_up = run_on_runtime([&]() -> asio::awaitable<std::size_t> {
      asio::steady_timer patience(co_await asio::this_coro::executor, 200ms);
      auto waiting = client.send(post(fmt::format("http://127.0.0.1:{}/v1/x", stuck.port())));
      auto raced = co_await (std::move(waiting) || patience.async_wait(asio::use_awaitable));
      co_return raced.index();
    }());
    ASSERT_EQ(gave_up, 1u) << "the connect did not wait";
    const auto start = std::chrono::steady_clock::now();
    auto out = run_on_runtime(fetch(client, post(mock.base_url() + "/v1/x")));
    ASSERT_FALSE(out.head_error) << out.head_error->message;
    EXPECT_EQ(out.status, 200);
    // Far below the connect limit, the time a lost watch would have cost.
    ASSERT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
}

TEST(HttpClient, TimeLimitsEndTheExchangeWithTimeouts) {
  MockUpstream mock;
  // No head within the head limit.
  MockReply slow = MockReply::responses_stream();
  slow.delay_before_head = 3s;
  mock.set_reply(slow);
  Request r = post(mock.base_url() + "/v1/responses");
  r.head_timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto out = run_on_runtime(fetch(make(), r));
  ASSERT_TRUE(out.head_error);
  EXPECT_EQ(out.head_error->kind, ErrorKind::HeadTimeout);
  EXPECT_TRUE(out.head_error->is_timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Head and a piece arrive, then the stream stalls past the idle limit.
  MockReply stall = MockReply::sse({"data: 1\n\n"});
  stall.stall_after_body = true;
  mock.set_reply(stall);
  Request r2 = post(mock.base_url() + "/v1/responses");
  r2.read_timeout = 300ms;
  auto out2 = run_on_runtime(fetch(make(), r2));
  ASSERT_FALSE(out2.head_error);
  EXPECT_EQ(out2.body, "data: 1\n\n");
  ASSERT_TRUE(out2.body_error);
  EXPECT_EQ(out2.body_error->kind, ErrorKind::Timeout);

  // The whole-request limit.
  ClientOptions o;
  o.total_timeout = 300ms;
  auto out3 = run_on_runtime(fetch(make(o), post(mock.base_url() + "/v1/responses")));
  ASSERT_FALSE(out3.head_error);
  ASSERT_TRUE(out3.body_error);
  EXPECT_EQ(out3.body_error->kind, ErrorKind::Timeout);
}

TEST(HttpClient, ConnectionFailuresAreErrorsNotReplies) {
  // A port bound but never listened on, held for the whole check so that no other test
  // can take it meanwhile: connecting to it is refused.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket held(io);
  held.open(boost::asio::ip::tcp::v4());
  held.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string dead_url =
      "http://127.0.0.1:" + std::to_string(held.local_endpoint().port()) + "/v1/responses";
  auto refused = run_on_runtime(fetch(make(), post(dead_url)));
  ASSERT_TRUE(refused.head_error);
  EXPECT_EQ(refused.head_error->kind, ErrorKind::Connect);

  MockUpstream mock;
  MockReply reset;
  reset.reset_before_head = true;
  mock.set_reply(reset);
  auto out = run_on_runtime(fetch(make(), post(mock.base_url() + "/v1/responses")));
  ASSERT_TRUE(out.head_error);

  MockReply cut = MockReply::sse({"data: 1\n\n"});
  cut.reset_after_body = true;
  mock.set_reply(cut);
  auto out2 = run_on_runtime(fetch(make(), post(mock.base_url() + "/v1/responses")));
  ASSERT_FALSE(out2.head_error);
  EXPECT_TRUE(out2.body_error);
}

TEST(HttpClient, SlowReaderPausesTheTransferAndLosesNothing) {
  MockUpstream mock;
  MockReply big;
  big.generated_bytes = 4u << 20;
  mock.set_reply(big);
  ClientOptions o;
  o.max_buffered_bytes = 64 * 1024;
  o.read_timeout = 2s;
  Request r = post(mock.base_url() + "/v1/responses");
  auto out = run_on_runtime(fetch(make(o), r, 2ms));
  ASSERT_FALSE(out.head_error);
  ASSERT_FALSE(out.body_error) << out.body_error->message;
  EXPECT_EQ(out.body.size(), 4u << 20);
  // The buffer ahead of the reader stays near its bound, far below the 4 MiB body.
  EXPECT_LE(out.largest_piece, 256u * 1024);
  EXPECT_TRUE(out.body.starts_with("event: response.output_text.delta\n"));
}

/// One HTTP chunk of a chunked body, framed by hand.
std::string http_chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

struct Piece {
  std::string bytes;
  bool ended = false;  // the reply said, with these bytes, that the body is over
  bool operator==(const Piece&) const = default;
};

asio::awaitable<std::vector<Piece>> read_pieces(Client client, Request request) {
  std::vector<Piece> pieces;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return pieces;
  for (;;) {
    auto item = co_await response->next();
    if (!item || !*item) break;
    pieces.push_back({std::move(**item), response->ended()});
  }
  co_return pieces;
}

TEST(HttpClient, EachReadOfTheConnectionReachesTheReaderInOnePiece) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // the upstream's writes after the head, 150 ms apart
    std::vector<Piece> pieces;
  };
  const std::vector<Case> cases{
      {"three chunks in one write, the last with the closing chunk",
       {http_chunk("data: 1\n\n"),
        http_chunk("data: 2\n\n") + http_chunk("data: 3\n\n") + http_chunk("data: 4\n\n"),
        http_chunk("data: 5\n\n") + "0\r\n\r\n"},
       {{"data: 1\n\n", false}, {"data: 2\n\ndata: 3\n\ndata: 4\n\n", false}, {"data: 5\n\n", true}}},
      {"the closing chunk alone, after a pause",
       {http_chunk("data: 1\n\n"), "0\r\n\r\n"},
       {{"data: 1\n\n", false}}},
  };
  for (const auto& c : cases) {
    MockUpstream mock;
    MockReply reply;
    reply.streamed = true;
    reply.raw_chunks = true;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.chunks = c.writes;
    reply.delay_between_chunks = 150ms;
    mock.set_reply(reply);
    EXPECT_EQ(run_on_runtime(read_pieces(make(), post(mock.base_url() + "/v1/responses"))), c.pieces)
        << c.name;
  }
}

// On the transfer's own network thread a read of a piece already at hand completes at once; a
// read with nothing at hand waits for the next piece; the pieces come whole, in order.
TEST(HttpClient, APieceAtHandIsReadAtOnceAndTheNextIsAwaited) {
  MockUpstream mock;
  MockReply reply;
  reply.streamed = true;
  reply.raw_chunks = true;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.chunks = {http_chunk("data: 1\n\n"), http_chunk("data: 2\n\n") + "0\r\n\r\n"};
  reply.delay_between_chunks = 300ms;
  mock.set_reply(reply);
  struct Seen {
    bool ready_after_first_arrived = false;
    std::string first;
    bool ready_before_second = true;
    std::string second;
    bool ended = false;
    bool ready_at_end = false;
  };
  const auto seen = asio::co_spawn(
                        runtime::network_executor_at(0),
                        [&]() -> asio::awaitable<Seen> {
                          Seen s;
                          Client client = make();
                          Request request = post(mock.base_url() + "/v1/responses");
                          auto sending = client.send(std::move(request));
                          auto response = co_await std::move(sending);
                          if (!response) co_return s;
                          asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
                          co_await t.async_wait(asio::use_awaitable);
                          s.ready_after_first_arrived = response->ready();
                          auto first = co_await response->next();
                          if (first && *first) s.first = **first;
                          s.ready_before_second = response->ready();
                          auto second = co_await response->next();
                          if (second && *second) s.second = **second;
                          s.ended = response->ended();
                          s.ready_at_end = response->ready();
                          co_return s;
                        },
                        asio::use_future)
                        .get();
  EXPECT_TRUE(seen.ready_after_first_arrived);
  EXPECT_EQ(seen.first, "data: 1\n\n");
  EXPECT_FALSE(seen.ready_before_second);
  EXPECT_EQ(seen.second, "data: 2\n\n");
  EXPECT_TRUE(seen.ended);
  EXPECT_TRUE(seen.ready_at_end);
}

TEST(HttpClient, DroppingTheReplyOrCancellingTheWaitFreesTheTransfer) {
  MockUpstream mock;
  MockReply stall = MockReply::sse({"data: 1\n\n"});
  stall.stall_after_body = true;
  mock.set_reply(stall);
  Client client = make();
  // Drop the reply in the middle of the stream.
  auto first = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(post(mock.base_url() + "/a"));
    auto item = co_await response->next();
    co_return item&&* item ? **item : std::string();
  }());
  EXPECT_EQ(first, "data: 1\n\n");  // delivered while the stream is still open
  // Cancel a pending read through the awaitable operators.
  using namespace asio::experimental::awaitable_operators;
  auto which = run_on_runtime([&]() -> asio::awaitable<int> {
    auto response = co_await client.send(post(mock.base_url() + "/b"));
    co_await response->next();
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    auto r = co_await (response->next() || t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(which, 1);
  // The client still serves new requests.
  mock.set_reply(MockReply::json(200, "{}"));
  auto out = run_on_runtime(fetch(client, post(mock.base_url() + "/c")));
  EXPECT_EQ(out.status, 200);
}

/// Waits for the reply to `url`; `alive` lives as long as the waiting caller does.
asio::awaitable<void> wait_for_reply(Client client, std::string url, std::shared_ptr<int> alive) {
  auto response = co_await client.send(post(url));
  (void)response;
  (void)alive;
}

// The program ends while a request waits for its reply (on the shared io_context, a network
// thread, or a client's own io_context): the end of the runtime or of the context ends the
// transfer, lets its caller go and closes the connection, instead of leaving the transfer, its
// engine and the waiting caller held by one another.
TEST(HttpClient, ATransferInFlightWhenItsContextEndsIsEndedWithItsWaitingCaller) {
  enum class From { SharedContext, NetworkThread, OwnContext };
  const struct {
    const char* name;
    From from;
  } cases[] = {{"the shared io_context", From::SharedContext},
               {"a network thread", From::NetworkThread},
               {"a client's own io_context", From::OwnContext}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SilentPeer peer;
    auto alive = std::make_shared<int>(0);
    const std::weak_ptr<int> caller = alive;
    auto own = std::make_unique<asio::io_context>();
    auto guard = asio::make_work_guard(*own);
    std::thread own_thread([&] { own->run(); });
    ClientOptions options;
    if (c.from == From::OwnContext) options.executor = own->get_executor();
    const auto executor = c.from == From::NetworkThread ? runtime::network_executor_at(0)
                          : c.from == From::OwnContext  ? own->get_executor()
                                                        : runtime::executor();
    const auto url = fmt::format("http://127.0.0.1:{}/v1/responses", peer.port());
    asio::co_spawn(executor, wait_for_reply(make(options), url, std::move(alive)), asio::detached);
    const bool taken = peer.take_connection(20s);

    guard.reset();
    own->stop();
    own_thread.join();
    ASSERT_TRUE(taken);
    if (c.from == From::OwnContext) {
      own.reset();
    } else {
      runtime::shutdown();
    }
    EXPECT_TRUE(caller.expired()) << "the waiting caller outlived its context";
    EXPECT_TRUE(peer.closed_within(20s)) << "the connection outlived its context";
  }
}

TEST(HttpClient, ReachesTheUpstreamThroughConnectAndSocks5Proxies) {
  for (auto kind : {LoopbackProxy::Kind::HttpConnect, LoopbackProxy::Kind::Socks5}) {
    MockUpstream mock;
    LoopbackProxy proxy(kind);
    ClientOptions o;
    o.proxy_mode = ProxyMode::Explicit;
    o.proxy_url = proxy.url();
    auto out = run_on_runtime(fetch(make(o), post(mock.base_url() + "/v1/responses")));
    ASSERT_FALSE(out.head_error) << out.head_error->message;
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(mock.request_count(), 1u);
    EXPECT_EQ(proxy.tunnel_count(), 1u);
    EXPECT_EQ(proxy.targets().at(0), fmt::format("127.0.0.1:{}", mock.port()));
  }
}

TEST(HttpClient, EnvironmentProxiesApplyOnlyInSystemMode) {
  MockUpstream mock;
  LoopbackProxy proxy(LoopbackProxy::Kind::HttpConnect);
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  auto direct = run_on_runtime(fetch(make(), post(mock.base_url() + "/v1/responses")));
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(proxy.tunnel_count(), 0u);

  ClientOptions o;
  o.proxy_mode = ProxyMode::System;
  auto via = run_on_runtime(fetch(make(o), post(mock.base_url() + "/v1/responses")));
  EXPECT_EQ(via.status, 200);
  EXPECT_EQ(proxy.tunnel_count(), 1u);

  ::setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  auto bypass = run_on_runtime(fetch(make(o), post(mock.base_url() + "/v1/responses")));
  EXPECT_EQ(bypass.status, 200);
  EXPECT_EQ(proxy.tunnel_count(), 1u);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");
}

// A client's transfers one after the other take the same curl handle again: each one goes out
// with its own method, body, headers, time limit and proxy, and nothing of the one before.
TEST(HttpClient, EachTransferOnAReusedHandleGoesOutWithOnlyItsOwnOptions) {
  MockUpstream mock;
  mock.set_handler([](const testing::SeenRequest& seen) {
    if (seen.method == "HEAD") return MockReply::json(200, "");
    MockReply reply = MockReply::json(200, fmt::format(R"({{"path":"{}"}})", seen.target));
    if (seen.target == "/slow") reply.delay_before_head = 600ms;
    return reply;
  });
  LoopbackProxy proxy(LoopbackProxy::Kind::HttpConnect);
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");

  struct Step {
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Duration> total_timeout{};
    bool bypass_proxy = false;  // NO_PROXY names the upstream from this step on
    std::optional<ErrorKind> error{};
  };
  const std::vector<Step> steps = {
      {"PUT", "/put", "put-body", {{"X-Only-Put", "1"}, {"Content-Type", "text/plain"}}},
      {"GET", "/get", "", {{"X-Only-Get", "1"}}, std::nullopt, true},
      {"HEAD", "/head", "", {}},
      {"GET", "/after-head", "", {}},
      {"POST", "/post", R"({"p":1})", {{"X-Only-Post", "1"}}},
      {"POST", "/slow", "", {}, 200ms, false, ErrorKind::Timeout},
      {"POST", "/slow", "{}", {}},
  };
  ClientOptions options;
  options.proxy_mode = ProxyMode::System;
  Client client = make(options);
  auto run = [&]() -> asio::awaitable<std::vector<Outcome>> {
    std::vector<Outcome> outcomes;
    for (const auto& step : steps) {
      if (step.bypass_proxy) ::setenv("NO_PROXY", "127.0.0.1", 1);
      Request r;
      r.method = step.method;
      r.url = mock.base_url() + step.path;
      r.body = step.body;
      for (const auto& [name, value] : step.headers) r.headers.append(name, value);
      r.total_timeout = step.total_timeout;
      outcomes.push_back(co_await fetch(client, std::move(r)));
    }
    co_return outcomes;
  };
  const auto outcomes = run_on_runtime(run());
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");

  const auto seen = mock.requests();
  ASSERT_EQ(outcomes.size(), steps.size());
  ASSERT_EQ(seen.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const auto& out = outcomes[i];
    SCOPED_TRACE(step.method + " " + step.path);
    EXPECT_EQ(seen[i].method, step.method);
    EXPECT_EQ(seen[i].target, step.path);
    EXPECT_EQ(seen[i].body, step.body);
    for (const char* name : {"x-only-put", "x-only-get", "x-only-post"}) {
      const bool own = std::ranges::any_of(step.headers,
                                           [&](const auto& h) { return text::ascii_iequals(h.first, name); });
      EXPECT_EQ(seen[i].header_count(name), own ? 1u : 0u) << name;
    }
    EXPECT_EQ(seen[i].header_count("expect"), 0u);
    EXPECT_EQ(seen[i].header("content-type").value_or(""), step.method == "PUT" ? "text/plain" : "");
    if (step.error) {
      ASSERT_TRUE(out.head_error || out.body_error);
      EXPECT_EQ((out.head_error ? out.head_error : out.body_error)->kind, *step.error);
      continue;
    }
    ASSERT_FALSE(out.head_error) << out.head_error->message;
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, step.method == "HEAD" ? "" : fmt::format(R"({{"path":"{}"}})", step.path));
  }
  // Only the first step went through the environment's proxy.
  EXPECT_EQ(proxy.tunnel_count(), 1u);
}

TEST(HttpClient, HttpsTrustsTheSystemStorePlusTheExtraCaFile) {
  testing::TempHome home;
  auto cert = testing::make_test_certificate(home.path() / "tls");
  MockUpstream mock(cert);
  mock.set_reply(MockReply::responses_stream());
  ASSERT_TRUE(mock.base_url().starts_with("https://"));
  auto untrusted = run_on_runtime(fetch(make(), post(mock.base_url() + "/v1/responses")));
  ASSERT_TRUE(untrusted.head_error);
  EXPECT_EQ(untrusted.head_error->kind, ErrorKind::Connect);

  ClientOptions o;
  o.extra_ca_file = cert.cert_pem.string();
  auto trusted = run_on_runtime(fetch(make(o), post(mock.base_url() + "/v1/responses")));
  ASSERT_FALSE(trusted.head_error) << trusted.head_error->message;
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(trusted.body.substr(0, 23), "event: response.created");
}

// A CA file read ahead of the build (off the network threads) gives the client what naming
// the file alone gives: the same anchors, or the same failure text.
TEST(HttpClient, CaFileReadAheadBuildsLikeTheFileItself) {
  testing::TempHome home;
  auto cert = testing::make_test_certificate(home.path() / "tls");
  const auto no_certificate = home.path() / "notes.pem";
  testing::write_file(no_certificate, "not a certificate\n");
  struct Case {
    std::string path;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {cert.cert_pem.string(), std::nullopt},
      {"/nonexistent/ca.pem", "cannot open CA file '/nonexistent/ca.pem'"},
      {no_certificate.string(), "no certificate in CA file '" + no_certificate.string() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ClientOptions named;
    named.extra_ca_file = c.path;
    ClientOptions read_ahead = named;
    read_ahead.extra_ca_read = std::make_shared<const CaFileRead>(read_ca_file(c.path));
    for (const ClientOptions* o : {&named, &read_ahead}) {
      auto built = Client::build(*o);
      ASSERT_EQ(built.has_value(), !c.failure);
      if (c.failure) {
        EXPECT_EQ(built.error().display(), *c.failure);
      }
    }
  }

  // The anchors come from what was read: the file is not opened again.
  MockUpstream mock(cert);
  mock.set_reply(MockReply::responses_stream());
  ClientOptions o;
  o.extra_ca_file = cert.cert_pem.string();
  o.extra_ca_read = std::make_shared<const CaFileRead>(read_ca_file(*o.extra_ca_file));
  std::filesystem::remove(cert.cert_pem);
  auto trusted = run_on_runtime(fetch(make(o), post(mock.base_url() + "/v1/responses")));
  ASSERT_FALSE(trusted.head_error) << trusted.head_error->message;
  EXPECT_EQ(trusted.status, 200);
}

TEST(HttpClient, BadOptionsFailTheBuildWithAText) {
  ClientOptions o;
  o.proxy_mode = ProxyMode::Explicit;
  o.proxy_url = "ftp://user:secret@proxy.example:21/path?q=1";
  auto c = Client::build(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(
      c.error().display(),
      "Invalid proxy scheme 'ftp' in URL 'ftp://proxy.example:21'. Supported: http, https, socks5, socks5h");
  EXPECT_EQ(c.error().display().find("secret"), std::string::npos);

  ClientOptions ca;
  ca.extra_ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(Client::build(ca));
}

TEST(HttpClient, UrlDisplayAndNoProxyRules) {
  EXPECT_EQ(redact_url("https://user:pw@api.example.com:8443/v1/x?key=abc"), "https://api.example.com:8443");
  EXPECT_EQ(redact_url("socks5h://u:p@127.0.0.1:1080"), "socks5h://127.0.0.1:1080");
  EXPECT_EQ(redact_url("not a url at all, clearly"), "not a url at all, cl...");
  EXPECT_EQ(redact_url("short"), "short");
  struct Case {
    const char* list;
    const char* host;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"localhost,127.0.0.1,::1", "127.0.0.1", true},
                                         {"localhost,127.0.0.1,::1", "[::1]", true},
                                         {".example.com", "api.example.com", true},
                                         {"example.com", "badexample.com", false},
                                         {"*", "anything", true},
                                         {"", "localhost", false}}) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.match) << c.list << " / " << c.host;
  }
}

}  // namespace
}  // namespace larkspan::http_client

#include "net/http_client/engine.hpp"

namespace larkspan::http_client {
namespace {

TEST(HttpClient, ErrorTextsNeverCarryUserInfoOrQueries) {
  EXPECT_EQ(scrub_urls("Failed to connect to https://user:pw@host.example:8443/v1?key=sk-1 after 3 ms"),
            "Failed to connect to https://host.example:8443 after 3 ms");
  EXPECT_EQ(scrub_urls("no url here"), "no url here");
  auto e = transport_error(CURLE_COULDNT_CONNECT, "proxy socks5h://u:p@127.0.0.1:1080 refused");
  EXPECT_EQ(e.kind, ErrorKind::Connect);
  EXPECT_EQ(e.message, "proxy socks5h://127.0.0.1:1080 refused");
}

}  // namespace
}  // namespace larkspan::http_client

#pragma GCC diagnostic pop
