/*
 * Answers HTTP/1.1 requests with scripted replies, over plain TCP or TLS, using blocking Asio
 * calls, so the io_context is never run. The constructor binds, listens and starts the accept
 * thread, which gives each connection a thread of its own. That thread reads a request, records
 * it, asks the handler for a reply and writes it, until an error or a reply that ends the
 * connection. One mutex guards the state shared by test and serving threads, and handlers run
 * outside it. Destruction sets the stop flag, shuts the sockets down to wake blocked calls, then
 * joins the threads.
 */
#include "support/mock_upstream.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "base/support/text.hpp"

namespace larkspan::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using text::ascii_iequals;

// The blank line ends the event, so `data` has to be a single line: a newline in it would start
// another SSE field.
std::string frame(std::string_view event, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, data);
}

// Returns the text with its surrounding quotes, ready to stand as a JSON value: a"b becomes
// "a\"b". Only quotes and backslashes are escaped, so the text should hold no control characters.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// The first match in received order wins. A header present with an empty value gives an empty
// string, not nullopt.
std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Repeated lines count one by one, which shows a duplicated header that header() would hide.
std::size_t SeenRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += ascii_iequals(h.first, name) ? 1 : 0;
  return n;
}

MockReply MockReply::json(unsigned status, std::string body) {
  MockReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.chunks = {std::move(body)};
  return r;
}

MockReply MockReply::html(unsigned status, std::string body) {
  MockReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.chunks = {std::move(body)};
  return r;
}

// Each event must already end with its blank line, since answer() adds only HTTP chunk framing
// around it. The status stays at the default 200.
MockReply MockReply::sse(std::vector<std::string> events) {
  MockReply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.chunks = std::move(events);
  r.streamed = true;
  return r;
}

// Only the literal passed through fmt::format doubles its braces; the other two are sent as
// written. The usage numbers are fixed, whatever the text.
MockReply MockReply::responses_stream(std::string_view text) {
  const std::string t = json_string(text);
  return sse({
      frame("response.created",
            R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress"}})"),
      frame("response.output_text.delta",
            fmt::format(R"({{"type":"response.output_text.delta","delta":{}}})", t)),
      frame(
          "response.completed",
          R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}}})"),
  });
}

MockReply MockReply::responses_json(std::string_view text) {
  return json(
      200,
      fmt::format(
          R"({{"id":"resp_1","object":"response","status":"completed","output":[{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":{}}}]}}],"usage":{{"input_tokens":3,"output_tokens":1,"total_tokens":4}}}})",
          json_string(text)));
}

// These events carry no "event:" line, and the stream ends with the literal [DONE], which is not
// JSON.
MockReply MockReply::chat_stream(std::string_view text) {
  const std::string t = json_string(text);
  return sse({
      fmt::format("data: "
                  "{{\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{{\"index\":0,\"delta\":"
                  "{{\"role\":\"assistant\",\"content\":{}}}}}]}}\n\n",
                  t),
      "data: "
      "{\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_"
      "reason\":\"stop\"}]}\n\n",
      "data: [DONE]\n\n",
  });
}

MockReply MockReply::chat_json(std::string_view text) {
  return json(
      200,
      fmt::format(
          R"({{"id":"c1","object":"chat.completion","choices":[{{"index":0,"message":{{"role":"assistant","content":{}}},"finish_reason":"stop"}}],"usage":{{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}}}})",
          json_string(text)));
}

// The text travels in one delta between the start and stop of content block 0. Input tokens are
// reported in message_start, the final output tokens in message_delta.
MockReply MockReply::anthropic_stream(std::string_view text) {
  const std::string t = json_string(text);
  return sse({
      frame(
          "message_start",
          R"({"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[],"usage":{"input_tokens":3,"output_tokens":0}}})"),
      frame("content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      frame(
          "content_block_delta",
          fmt::format(
              R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":{}}}}})", t)),
      frame("content_block_stop", R"({"type":"content_block_stop","index":0})"),
      frame("message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})"),
      frame("message_stop", R"({"type":"message_stop"})"),
  });
}

MockReply MockReply::anthropic_json(std::string_view text) {
  return json(
      200,
      fmt::format(
          R"({{"id":"msg_1","type":"message","role":"assistant","content":[{{"type":"text","text":{}}}],"stop_reason":"end_turn","usage":{{"input_tokens":3,"output_tokens":1}}}})",
          json_string(text)));
}

// Connection threads hold a plain pointer to this object, which stays valid because the destructor
// of MockUpstream joins them before it lets go of the state.
struct MockUpstream::State {
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;
  // Built from `io`, which therefore has to be declared before it.
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  Handler handler;
  std::vector<SeenRequest> seen;
  std::size_t connections = 0;
  std::vector<std::vector<std::string>> offered;
  // Descriptors of the connections being served, kept so that the destructor can shut them down
  // from another thread.
  std::set<int> open_fds;
  /// One thread per connection; a thread whose connection ended is joined by the next accept,
  /// so a long run does not pile up ended threads.
  std::list<std::thread> threads;
  // Positions in `threads` that are ready to be joined. List iterators stay valid while other
  // elements are added or removed.
  std::vector<std::list<std::thread>::iterator> ended;
  std::thread accept_thread;

  void accept_loop();
  void serve(tcp::socket socket);
  template <typename Stream>
  void serve_stream(Stream& stream);
  template <typename Stream>
  bool answer(Stream& stream, const MockReply& reply);
  // Zero waits without limit until the stop; a positive duration ends early when the stop comes.
  // The predicate also covers a stop set before the wait began.
  void wait_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    if (d.count() == 0) {
      stopped_cv.wait(lock, [&] { return stopping; });
    } else {
      stopped_cv.wait_for(lock, d, [&] { return stopping; });
    }
  }
};

// Delegating first gives the ALPN callback a state to point to, and means the accept thread
// already runs, so the finished context is published under the mutex. If loading a file throws,
// the destructor still runs and ends that thread, because the delegated constructor has completed.
MockUpstream::MockUpstream(const TestCertificate& tls) : MockUpstream() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(tls.cert_pem.string());
  ctx->use_private_key_file(tls.key_pem.string(), asio::ssl::context::pem);
  // Records the protocols a client offers and picks HTTP/1.1 when it is among them.
  const auto select_alpn = [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                              unsigned int inlen, void* arg) -> int {
    auto* state = static_cast<State*>(arg);
    std::vector<std::string> names;
    // Without a match the handshake goes on with no protocol agreed.
    int chosen = SSL_TLSEXT_ERR_NOACK;
    // The offer is a row of names, each after a length byte. For 2 "h2" 8 "http/1.1" (12 bytes),
    // the first name moves i to 3, and the second ends exactly at 12. A length that runs past the
    // end stops the walk.
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      names.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
      if (names.back() == "http/1.1") {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        // No break here, so names after the match are recorded too.
        chosen = SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
    std::lock_guard lock(state->mutex);
    state->offered.push_back(std::move(names));
    return chosen;
  };
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), select_alpn, state_.get());
  std::lock_guard lock(state_->mutex);
  state_->tls = std::move(ctx);
}

// Binding to port 0 lets the system choose a free port, which is read back after the bind. The
// port and default handler are set before the accept thread starts, so they need no lock here.
MockUpstream::MockUpstream() : state_(std::make_shared<State>()) {
  auto& s = *state_;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.handler = [](const SeenRequest&) { return MockReply::responses_stream(); };
  s.accept_thread = std::thread([st = state_] { st->accept_loop(); });
}

// The order matters: set the flag, wake whatever is blocked, join the accept thread so that no
// more connection threads appear, then join those that remain.
MockUpstream::~MockUpstream() {
  auto& s = *state_;
  std::list<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    // Shutting down instead of closing wakes a blocked read or write and leaves the closing to the
    // thread that owns the socket.
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  s.stopped_cv.notify_all();
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  if (s.accept_thread.joinable()) s.accept_thread.join();
  {
    // The list is moved out so that the joins happen without the mutex: a finishing thread still
    // needs it in forget() and to check `stopping`.
    std::lock_guard lock(s.mutex);
    threads = std::move(s.threads);
    s.ended.clear();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

// Needs no lock, as the port is not written again once the accept thread has started.
std::uint16_t MockUpstream::port() const { return state_->port; }
std::string MockUpstream::base_url() const {
  std::lock_guard lock(state_->mutex);
  return fmt::format("{}://127.0.0.1:{}", state_->tls ? "https" : "http", state_->port);
}

// Takes effect with the next request read, on connections already open as well; a request being
// answered keeps the handler it copied.
void MockUpstream::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

// Replaces any handler set before and hands out a fresh copy of the reply for each request.
void MockUpstream::set_reply(MockReply reply) {
  set_handler([reply = std::move(reply)](const SeenRequest&) { return reply; });
}

std::vector<SeenRequest> MockUpstream::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::size_t MockUpstream::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen.size();
}

std::size_t MockUpstream::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::vector<std::vector<std::string>> MockUpstream::offered_protocols() const {
  std::lock_guard lock(state_->mutex);
  return state_->offered;
}

// A connection counts from its accept, TLS handshake included, until its thread calls forget().
std::size_t MockUpstream::open_connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_fds.size();
}

void MockUpstream::State::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    std::list<std::thread> finished;
    std::lock_guard lock(mutex);
    // Checked before the accept error, because the destructor's shutdown makes accept fail. A
    // socket accepted just as the stop came is closed on return.
    if (stopping) return;
    // Joining with the mutex held cannot deadlock: a thread puts itself in `ended` as its last
    // step under the mutex, so it no longer needs it.
    for (auto it : ended) finished.splice(finished.end(), threads, it);
    ended.clear();
    for (auto& t : finished) t.join();  // each has left serve() and only returns now
    if (ec) continue;
    ++connections;
    // Done under the same lock that checked `stopping`, so either the destructor finds this
    // descriptor or this loop sees the stop. No connection slips between them.
    open_fds.insert(socket.native_handle());
    // The slot is made empty first so that the thread can capture its own position. The mutex held
    // here keeps a very short connection from reporting the slot as ended before the thread has
    // been stored in it.
    auto placed = threads.emplace(threads.end());
    *placed = std::thread([this, placed, sock = std::move(socket)]() mutable {
      serve(std::move(sock));
      std::lock_guard lock(mutex);
      if (!stopping) ended.push_back(placed);
    });
  }
}

void MockUpstream::State::serve(tcp::socket socket) {
  // Read now, because the TLS branch moves the socket away.
  const int fd = socket.native_handle();
  asio::ssl::context* ctx = nullptr;
  {
    std::lock_guard lock(mutex);
    ctx = tls.get();
  }
  // The descriptor leaves the open set before it is closed: the next connection accepted may
  // take its number, and must stay in the set.
  const auto forget = [&] {
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
  };
  if (ctx) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *ctx);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    // After a failed handshake, such as a client refusing the certificate, the connection has been
    // counted but no request is recorded.
    if (!ec) serve_stream(stream);
    forget();
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  } else {
    serve_stream(socket);
    forget();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
}

template <typename Stream>
void MockUpstream::State::serve_stream(Stream& socket) {
  // Lives across requests because a read may take in bytes of the next one, which the following
  // round needs.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each round makes a new one. The limits allow bodies up to
    // 512 MiB and headers up to 1 MiB.
    http::request_parser<http::string_body> parser;
    parser.body_limit(512u * 1024 * 1024);
    parser.header_limit(1024 * 1024);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    // A closed connection, a malformed request and one over the limits all end here, with nothing
    // recorded.
    if (ec) break;
    auto& req = parser.get();
    SeenRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& f : req)
      request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    request.body = req.body();
    Handler h;
    {
      std::lock_guard lock(mutex);
      // Recorded before the handler runs, so a request that is stalled or reset still counts.
      seen.push_back(request);
      h = handler;
    }
    // Runs on the connection's thread, possibly at the same time as on others, so state shared by
    // the handler needs its own locking. An exception leaving it would end the process.
    MockReply reply = h(request);
    if (!answer(socket, reply)) break;
    if (!req.keep_alive()) break;
  }
}

// Returns true only when the whole reply is written and the connection can carry another request.
template <typename Stream>
bool MockUpstream::State::answer(Stream& socket, const MockReply& reply) {
  boost::system::error_code ec;
  // Lingering for zero seconds makes the close send a TCP reset instead of an orderly end.
  auto reset = [&] {
    auto& raw = socket.lowest_layer();
    struct linger lg {
      1, 0
    };
    ::setsockopt(raw.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    raw.close(ec);
    return false;
  };
  // The test for zero is needed, as wait_stop(0) would wait until the mock stops.
  if (reply.delay_before_head.count() > 0) wait_stop(reply.delay_before_head);
  if (reply.reset_before_head) return reset();
  if (reply.stall_before_head) {
    // Until the proxy lets the connection go (the mock's stop shuts it down too).
    char byte = 0;
    while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
    return false;
  }
  // A generated body is always chunked, since its size is not part of the total computed below.
  const bool streamed = reply.streamed || reply.generated_bytes > 0;
  std::string head = fmt::format("HTTP/1.1 {} Mock\r\n", reply.status);
  // The framing header is added after these, so a reply should not bring its own Content-Length or
  // Transfer-Encoding.
  for (const auto& [n, v] : reply.headers) head += fmt::format("{}: {}\r\n", n, v);
  if (reply.generated_bytes > 0 && reply.headers.empty()) head += "Content-Type: text/event-stream\r\n";
  std::size_t total = 0;
  for (const auto& c : reply.chunks) total += c.size();
  if (streamed) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
  } else {
    head += fmt::format("Content-Length: {}\r\n\r\n", total);
  }
  asio::write(socket, asio::buffer(head), ec);
  if (ec) return false;
  auto write_piece = [&](std::string_view piece) {
    if (streamed && !reply.raw_chunks) {
      // A chunk of size zero would end the body early, so empty pieces are skipped.
      if (piece.empty()) return true;
      // The size is hexadecimal: a piece of 26 bytes goes out as "1a", CRLF, the bytes, CRLF.
      std::string size_line = fmt::format("{:x}\r\n", piece.size());
      std::array<asio::const_buffer, 3> bufs{
          asio::buffer(size_line), asio::buffer(piece.data(), piece.size()), asio::buffer("\r\n", 2)};
      asio::write(socket, bufs, ec);
    } else {
      asio::write(socket, asio::buffer(piece.data(), piece.size()), ec);
    }
    return !ec;
  };
  for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
    // No delay before the first piece. A stop cuts the wait short.
    if (i > 0 && reply.delay_between_chunks.count() > 0) wait_stop(reply.delay_between_chunks);
    if (reply.before_chunk) reply.before_chunk(i);
    if (!write_piece(reply.chunks[i])) return false;
  }
  if (reply.generated_bytes > 0) {
    // SSE events of a fixed size, written in pieces of up to 64 KiB.
    std::string event =
        "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"";
    const std::size_t tail = 4;  // "\"}\n\n"
    // The size covers the whole event, with at least one filler character. The opening text has 86
    // bytes, so 4096 leaves 4096 - 86 - 4 = 4006 for the filler, and smaller requests are raised
    // to 91.
    const std::size_t size = std::max(reply.generated_event_size, event.size() + tail + 1);
    event.append(size - event.size() - tail, 'x');
    event += "\"}\n\n";
    std::string block;
    while (block.size() + event.size() <= 64 * 1024) block += event;
    std::size_t sent = 0;
    while (sent < reply.generated_bytes) {
      // The last piece is cut to the exact count, so it may end inside an event: 100000 bytes at
      // the default event size go out as 65536 and 34464.
      std::size_t n = std::min(block.size(), reply.generated_bytes - sent);
      if (!write_piece(std::string_view(block).substr(0, n))) return false;
      sent += n;
    }
  }
  // Comes before the closing chunk, so a streamed body is still unfinished when the connection is
  // reset.
  if (reply.reset_after_body) return reset();
  if (reply.stall_after_body) {
    // Until the proxy lets the connection go (the mock's stop shuts it down too).
    char byte = 0;
    while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
    return false;
  }
  // The zero-size chunk ends the body and lets the connection be used again; raw replies bring
  // their own.
  if (streamed && !reply.raw_chunks) {
    asio::write(socket, asio::buffer("0\r\n\r\n", 5), ec);
    if (ec) return false;
  }
  return true;
}

}  // namespace larkspan::testing
