// The socket side of the local proxy server (Asio and Beast live here only).
#include "proxy/server/proxy_server.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime/listener_budget.hpp"
#include "base/runtime/network_threads.hpp"
#include "base/runtime/open_files.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/log_throttle.hpp"
#include "base/support/stage_trace.hpp"
#include "base/support/text.hpp"
#include "database/request_writes.hpp"
#include "net/outbound_proxy/http_client.hpp"
#include "proxy/core/after_reply.hpp"
#include "proxy/core/server_stop.hpp"
#include "proxy/core/upgrade.hpp"
#include "proxy/server/access_control.hpp"
#include "proxy/server/bodies_in_flight.hpp"
#include "proxy/server/builtin_handlers.hpp"
#include "proxy/server/codex_client_gate.hpp"
#include "proxy/server/connection_set.hpp"
#include "proxy/server/failed_request.hpp"
#include "proxy/server/peer_end.hpp"
#include "proxy/server/reply_head.hpp"
#include "proxy/server/request_head.hpp"
#include "proxy/server/request_intake.hpp"
#include "proxy/server/request_text_body.hpp"

namespace larkspan::proxy::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;

struct ProxyServer::Impl {
  ProxyServerConfig config;
  std::shared_ptr<ProxyState> state;
  std::shared_ptr<const RouteTable> routes;
  ConnectionLimits limits;
  std::shared_ptr<ConnectionSet> connections;

  std::mutex slots_mutex;
  std::function<void()> shutdown_sender;        // present exactly while running
  std::shared_future<std::string> accept_task;  // empty text: ended normally
};

namespace {

constexpr std::size_t kPeekBytes = 8192;
/// How much one read of a request body may take at most.
constexpr std::size_t kBodyReadRoom = 256 * 1024;
/// A connection's read buffer above this size is given back after each request.
constexpr std::size_t kIdleBufferBytes = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

/// How much the read that waits for a keep-alive connection's next head may take at most.
constexpr std::size_t kHeadReadRoom = 64 * 1024;

/// Feeds the bytes already read to the parser; true once the head is complete (the rest
/// stays in the buffer), false when it needs more bytes or the head is bad (`ec` set).
bool parse_buffered_head(bhttp::request_parser<RequestTextBody>& parser, beast::flat_buffer& buffer,
                         boost::system::error_code& ec) {
  const auto used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == bhttp::error::need_more) ec = {};
  return !ec && parser.is_header_done();
}

/// What every connection task holds: the state, the routes, the limits and the open set.
struct ConnectionShared {
  std::shared_ptr<ProxyState> state;
  std::shared_ptr<const RouteTable> routes;
  ConnectionLimits limits;
  std::shared_ptr<ConnectionSet> connections;
  BodiesInFlight bodies{server::kRequestBodiesInFlightLimit};
};

/// How the body of an admitted request arrived.
enum class BodyOutcome { Complete, OverLimit, Malformed, Busy };

/// True for an error of the HTTP parser itself (bad framing), not of the connection.
bool is_framing_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::body_limit;
}

/// A head this server does not take, with the status it answers, or nothing: repeated Host
/// headers (400), and a transfer coding other than plain chunked (501).
std::optional<std::pair<bhttp::status, std::string_view>> refuse_head(const bhttp::request_header<>& head) {
  if (head.count(bhttp::field::host) > 1)
    return std::pair{bhttp::status::bad_request, "repeated Host header"};
  if (auto te = head.find(bhttp::field::transfer_encoding); te != head.end()) {
    if (head.count(bhttp::field::transfer_encoding) > 1 ||
        !text::ascii_iequals(text::trim(te->value()), "chunked")) {
      return std::pair{bhttp::status::not_implemented, "unsupported transfer coding"};
    }
  }
  return std::nullopt;
}

/// Writes a plain refusal after which the connection closes.
net::awaitable<void> write_refusal(beast::tcp_stream& stream, bhttp::status status, unsigned version,
                                   std::string_view text, const ConnectionLimits& limits) {
  bhttp::response<bhttp::string_body> res{status, version == 10 ? 10u : 11u};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(limits.write);
  boost::system::error_code ignored;
  co_await bhttp::async_write(stream, res, net::redirect_error(net::use_awaitable, ignored));
}

/// The reply to a request refused because too many body bytes are in flight.
core::Reply bodies_in_flight_refusal() {
  boost::json::object inner;
  inner["message"] =
      fmt::format("The local proxy is busy: request bodies in flight would exceed {} bytes; retry shortly",
                  server::kRequestBodiesInFlightLimit);
  inner["type"] = "larkspan_proxy_error";
  inner["code"] = "larkspan_proxy_busy";
  boost::json::object outer;
  outer["error"] = std::move(inner);
  auto reply = core::json_reply(503, outer);
  reply.headers.set("retry-after", "1");
  return reply;
}

/// The peer of a connection, read once when it opens (absent when the socket cannot say).
std::optional<tcp::endpoint> peer_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return remote;
}

core::Request make_request(const bhttp::request_header<>& head, const std::optional<tcp::endpoint>& remote) {
  core::Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (req.path.empty()) req.path = "/";
  if (q != std::string::npos) {
    req.has_query = true;
    req.query = req.target.substr(q + 1);
  }
  req.version = head.version();
  req.headers.entries().reserve(16);
  for (const auto& field : head) {
    req.headers.append(std::string(field.name_string()), std::string(field.value()));
  }
  if (remote) {
    req.remote_address = remote->address().to_string();
    req.remote_port = remote->port();
  }
  return req;
}

/// Hands a request's rows over when its handling ends, however it ends (what comes later
/// is queued at once).
class HandOffAtEnd {
 public:
  explicit HandOffAtEnd(std::shared_ptr<database::WriteBundle> rows) : rows_(std::move(rows)) {}
  HandOffAtEnd(const HandOffAtEnd&) = delete;
  HandOffAtEnd& operator=(const HandOffAtEnd&) = delete;
  ~HandOffAtEnd() { rows_->close(); }

 private:
  std::shared_ptr<database::WriteBundle> rows_;
};

/// Watches the client of a request from the moment its whole request has been read until its
/// reply is written, with one wait on the socket at a time (no task, no timer of its own while
/// the client stays connected), and tells when the client has gone.
///
/// Gone means the client can no longer read the reply: the connection broke (a reset, an
/// error, a hang-up on both sides), or its socket is closed. The end of its bytes alone is not
/// that: after a whole request a client may shut down only its sending side and still read the
/// reply (a half-close), and from this side of the connection that looks the same as a client
/// that closed its socket. On loopback the kernel's socket table tells the two apart
/// (`loopback_peer_end`); when it cannot, the end of the bytes counts as a half-close, so a
/// reply is never cut off for a client that reads it, and a client that closed is found gone
/// as soon as a write of the reply makes its end answer with a reset. While the client is
/// half-closed the table is asked again about once a second (it may leave later). Bytes the
/// client sends after its request (a pipelined one) stay unread; from then on only a broken
/// connection is noticed.
class ClientWatch {
 public:
  explicit ClientWatch(tcp::socket& socket) : watch_(std::make_shared<Watch>(socket)) {
    watch_->wait(tcp::socket::wait_read);
  }
  ~ClientWatch() { watch_->stop(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  /// What to do once the client is found gone, in place of what was set before; runs at once
  /// when it is gone already. It runs on the connection's executor.
  void on_gone(std::function<void()> action) {
    if (gone()) {
      if (action) action();
      return;
    }
    watch_->action = std::move(action);
  }
  bool gone() const { return watch_->presence.gone.load(std::memory_order_relaxed); }
  /// Whether the client is gone, for the request's handler (it lives as long as the holders).
  std::shared_ptr<ClientPresence> presence() const { return {watch_, &watch_->presence}; }

 private:
  struct Watch : std::enable_shared_from_this<Watch> {
    explicit Watch(tcp::socket& socket) : socket(socket) {}

    /// One wait: for bytes, their end or a failure (`wait_read`), or for a failure alone
    /// (`wait_error`, once the bytes ended or others wait unread). Its handler keeps the watch.
    void wait(tcp::socket::wait_type type) {
      socket.async_wait(type, net::bind_cancellation_slot(cancel.slot(), [self = shared_from_this(), type](
                                                                             boost::system::error_code ec) {
                          self->woken(type, ec);
                        }));
    }

    void woken(tcp::socket::wait_type type, boost::system::error_code ec) {
      if (!active || ec == net::error::operation_aborted) return;
      if (ec) return left();
      // A look that never waits and reads nothing.
      pollfd look{socket.native_handle(), POLLIN | POLLRDHUP, 0};
      if (::poll(&look, 1, 0) < 0) return wait(type);
      if ((look.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return left();
      if (type == tcp::socket::wait_error) {
        // Urgent bytes woke the wait: they would wake every later one, so failures are left to
        // the writes.
        if ((look.revents & POLLPRI) == 0) wait(type);
        return;
      }
      if ((look.revents & POLLRDHUP) != 0) {
        const auto end = loopback_peer_end(socket.native_handle());
        if (end == PeerEnd::Closed) return left();
        if (end == PeerEnd::HalfClosed) ask_again_later();
        return wait(tcp::socket::wait_error);
      }
      // Bytes of a next request: they stay for the connection's next read.
      if ((look.revents & POLLIN) != 0) return wait(tcp::socket::wait_error);
      wait(type);
    }

    /// A half-closed client may close its socket later: that sends nothing, so it is asked.
    void ask_again_later() {
      if (!recheck) recheck.emplace(socket.get_executor());
      recheck->expires_after(std::chrono::seconds(1));
      recheck->async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!self->active || ec) return;
        if (loopback_peer_end(self->socket.native_handle()) == PeerEnd::Closed) return self->left();
        self->ask_again_later();
      });
    }

    void left() {
      if (presence.gone.load(std::memory_order_relaxed)) return;
      presence.gone.store(true, std::memory_order_relaxed);
      end_waits();
      if (auto run = std::move(action)) run();
    }

    void end_waits() {
      cancel.emit(net::cancellation_type::terminal);
      if (recheck) recheck->cancel();
    }

    void stop() {
      active = false;
      action = nullptr;
      end_waits();
    }

    tcp::socket& socket;
    std::function<void()> action;
    net::cancellation_signal cancel;
    std::optional<net::steady_timer> recheck;
    bool active = true;
    ClientPresence presence;
  };

  std::shared_ptr<Watch> watch_;
};

/// The writes of one streamed reply: its head, its pieces and its end. HTTP/1.1 frames the
/// body in chunks and ends it with the closing chunk; HTTP/1.0 has no chunked body, so its
/// pieces go as they are and the body ends when the connection closes. The head and the
/// framing are written as text around the piece in one write; a reply whose head cannot be
/// written so (an odd status) goes through the serializer.
class StreamedReplyWriter {
 public:
  StreamedReplyWriter(beast::tcp_stream& stream, const core::Reply& reply, unsigned version, bool keep_alive,
                      const ConnectionLimits& limits)
      : stream_(stream),
        limits_(limits),
        until_close_(version < 11),
        keep_alive_(keep_alive && !until_close_),
        text_head_(stream_reply_head(reply, version, keep_alive_)) {
    if (text_head_) return;
    res_.version(version);
    res_.result(reply.status);
    for (const auto& [name, value] : reply.headers.entries()) {
      if (!is_framing_header(name)) res_.insert(name, value);
    }
    res_.keep_alive(keep_alive_);
    res_.chunked(!until_close_);
    sr_.emplace(res_);
  }
  StreamedReplyWriter(const StreamedReplyWriter&) = delete;
  StreamedReplyWriter& operator=(const StreamedReplyWriter&) = delete;

  bool head_written() const { return head_written_; }
  bool closed() const { return closed_; }
  /// False when the body ends with the connection (HTTP/1.0), or the client asked for that.
  bool keeps_alive() const { return keep_alive_; }

  /// The head alone.
  net::awaitable<void> head() {
    stream_.expires_after(limits_.write);
    if (text_head_) {
      co_await net::async_write(stream_, net::buffer(*text_head_), net::use_awaitable);
    } else {
      co_await bhttp::async_write_header(stream_, *sr_, net::use_awaitable);
    }
    stream_.expires_never();
    head_written_ = true;
  }

  /// One piece of the body (never empty), with the head when it has not gone yet, and with
  /// the closing chunk when it is the last.
  net::awaitable<void> piece(std::string& data, bool last) {
    stream_.expires_after(limits_.write);
    if (text_head_ && until_close_) {
      const std::array<net::const_buffer, 2> pieces{
          head_written_ ? net::const_buffer() : net::buffer(*text_head_), net::buffer(data)};
      co_await net::async_write(stream_, pieces, net::use_awaitable);
    } else if (text_head_) {
      const ChunkFrame frame(data.size(), last);
      const std::array<net::const_buffer, 4> pieces{
          head_written_ ? net::const_buffer() : net::buffer(*text_head_), net::buffer(frame.before()),
          net::buffer(data), net::buffer(frame.after())};
      co_await net::async_write(stream_, pieces, net::use_awaitable);
    } else {
      res_.body().data = data.data();
      res_.body().size = data.size();
      res_.body().more = !last;
      boost::system::error_code ec;
      co_await bhttp::async_write(stream_, *sr_, net::redirect_error(net::use_awaitable, ec));
      // The serializer wants the next piece of the body: this one is written.
      if (ec && ec != bhttp::error::need_buffer) throw boost::system::system_error(ec);
    }
    stream_.expires_never();
    head_written_ = true;
    closed_ = last;
  }

  /// The end of the body: the closing chunk, or nothing when the connection's close ends it
  /// (with the head when the body had no bytes at all).
  net::awaitable<void> close() {
    stream_.expires_after(limits_.write);
    if (text_head_ && until_close_) {
      if (!head_written_) co_await net::async_write(stream_, net::buffer(*text_head_), net::use_awaitable);
    } else if (text_head_) {
      const std::array<net::const_buffer, 2> pieces{
          head_written_ ? net::const_buffer() : net::buffer(*text_head_), net::buffer(ChunkFrame::closing())};
      co_await net::async_write(stream_, pieces, net::use_awaitable);
    } else {
      res_.body().data = nullptr;
      res_.body().size = 0;
      res_.body().more = false;
      co_await bhttp::async_write(stream_, *sr_, net::use_awaitable);
    }
    stream_.expires_never();
    head_written_ = true;
    closed_ = true;
  }

 private:
  beast::tcp_stream& stream_;
  const ConnectionLimits& limits_;
  bool until_close_;
  bool keep_alive_;
  std::optional<std::string> text_head_;
  bhttp::response<bhttp::buffer_body> res_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> sr_;
  bool head_written_ = false;
  bool closed_ = false;
};

/// Writes a streamed reply in chunks; false when the connection must close afterwards. The
/// head goes out with the first chunk in one write (alone only when the body breaks or stays
/// quiet before its first bytes), and the closing chunk with the body's last bytes when the
/// stream marks them so; `after_reply` is let go once the first write is done, and the
/// stream hears that its closing chunk is written. A client that the watch finds gone ends
/// the pull in progress (the stream lets its upstream go at once) and the reply there: nothing
/// more is written, and the stream is dropped unfinished.
net::awaitable<bool> write_stream(beast::tcp_stream& stream, core::Reply& reply, unsigned version,
                                  bool keep_alive, const ConnectionLimits& limits, ClientWatch* watch,
                                  core::AfterReply* after_reply, stage_trace::Trace* trace) {
  StreamedReplyWriter writer(stream, reply, version, keep_alive, limits);
  auto body = std::move(reply.stream);
  if (watch) {
    watch->on_gone([held = std::weak_ptr<core::ReplyStream>(body)] {
      if (auto stream = held.lock()) stream->abandon();
    });
  }
  const auto client_gone = [watch] { return watch != nullptr && watch->gone(); };
  for (;;) {
    auto chunk = co_await body->next();
    if (client_gone()) co_return false;
    const bool broke = chunk.abort;
    const bool quiet = !broke && chunk.data && chunk.data->empty();
    // The body broke or has nothing to send yet: the head goes alone.
    if ((broke || quiet) && !writer.head_written()) {
      co_await writer.head();
      if (after_reply) after_reply->release();
    }
    if (broke) co_return false;
    if (!chunk.data) break;
    if (quiet) continue;
    const bool first = !writer.head_written();
    // The body's last bytes go out with the closing chunk, in one write.
    co_await writer.piece(*chunk.data, chunk.last);
    if (first) {
      if (trace) trace->mark(stage_trace::Stage::FirstByteWritten);
      if (after_reply) after_reply->release();
    }
    if (chunk.last) break;
  }
  if (!writer.closed()) co_await writer.close();
  if (trace) trace->mark(stage_trace::Stage::ReplyWritten);
  body->end_written();
  co_return writer.keeps_alive();
}

/// Writes one reply; false when the connection must close afterwards.
net::awaitable<bool> write_reply(beast::tcp_stream& stream, core::Reply& reply, unsigned version,
                                 bool keep_alive, bool head_request, const ConnectionLimits& limits,
                                 ClientWatch* watch, core::AfterReply* after_reply,
                                 stage_trace::Trace* trace) {
  if (reply.stream)
    co_return co_await write_stream(stream, reply, version, keep_alive, limits, watch, after_reply, trace);
  if (!head_request) {
    // Head and body in one write, the head written as text.
    if (auto head = whole_reply_head(reply, version, keep_alive, reply.body.size())) {
      const std::array<net::const_buffer, 2> pieces{net::buffer(*head), net::buffer(reply.body)};
      stream.expires_after(limits.write);
      co_await net::async_write(stream, pieces, net::use_awaitable);
      stream.expires_never();
      if (trace) trace->mark(stage_trace::Stage::FirstByteWritten);
      co_return keep_alive;
    }
  }
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(reply.status);
  for (auto& [name, value] : reply.headers.entries()) {
    if (!is_framing_header(name)) res.insert(name, value);
  }
  res.keep_alive(keep_alive);
  const auto length = reply.body.size();
  if (!head_request) res.body() = std::move(reply.body);
  res.content_length(length);
  stream.expires_after(limits.write);
  if (head_request) {
    bhttp::response_serializer<bhttp::string_body> sr{res};
    co_await bhttp::async_write_header(stream, sr, net::use_awaitable);
  } else {
    co_await bhttp::async_write(stream, res, net::use_awaitable);
  }
  stream.expires_never();
  if (trace) trace->mark(stage_trace::Stage::FirstByteWritten);
  co_return keep_alive;
}

/// Writes the head of a 101 reply as the handler built it (no framing headers of our own).
net::awaitable<void> write_switching_head(beast::tcp_stream& stream, core::Reply& reply,
                                          const ConnectionLimits& limits) {
  bhttp::response<bhttp::empty_body> res;
  res.version(11);
  res.result(bhttp::status::switching_protocols);
  for (auto& [name, value] : reply.headers.entries()) res.insert(name, value);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  stream.expires_after(limits.write);
  co_await bhttp::async_write_header(stream, sr, net::use_awaitable);
  stream.expires_never();
}

/// Peeks at the first bytes without consuming them; false when the client
/// sent nothing in time, or went away first, and the connection must close.
net::awaitable<bool> peek_header_cases(tcp::socket& socket, const ConnectionLimits& limits,
                                       OriginalHeaderCases& cases) {
  std::array<char, kPeekBytes> bytes{};
  net::steady_timer timer(socket.get_executor());
  timer.expires_after(limits.first_bytes);
  // The receive reports its failure as a value: a failed branch of `||` would not end the
  // race, so a client that closes without a byte would be held until the timer fires.
  boost::system::error_code ec;
  try {
    auto outcome = co_await (socket.async_receive(net::buffer(bytes), net::socket_base::message_peek,
                                                  net::redirect_error(net::use_awaitable, ec)) ||
                             timer.async_wait(net::use_awaitable));
    if (outcome.index() == 1) {
      spdlog::debug("[ProxyServer] client sent nothing in 60 s; closing");
      co_return false;
    }
    if (ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::operation_aborted ||
        !socket.is_open()) {
      co_return false;
    }
    if (ec) {
      spdlog::debug("[ProxyServer] peek failed (non-fatal): {}", ec.message());
      co_return true;
    }
    const auto n = std::get<0>(outcome);
    cases = parse_request_head(std::string_view(bytes.data(), n));
    spdlog::debug("[ProxyServer] Peeked {} bytes, captured {} header casings", n, cases.pairs.size());
  } catch (const boost::system::system_error& e) {
    // The connection's task was cancelled (the stop).
    spdlog::debug("[ProxyServer] peek ended: {}", e.code().message());
    co_return false;
  }
  co_return true;
}

/// A body of declared length read straight into its text: the bytes the head's read took with
/// it, then the rest from the socket into place, not through the connection's buffer and a copy.
/// A read past the pause limit or the whole-body limit, or a client that closes before the last
/// byte, ends the connection (as the parser's own read of the body does).
net::awaitable<void> read_declared_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        std::string& body, std::size_t length,
                                        const ConnectionLimits& limits) {
  const std::size_t buffered = std::min(buffer.size(), length);
  body.reserve(length + kRequestTextPadding);
  // The whole length at once, unfilled: the bytes past the buffered ones are read into it below
  // (a failed read ends the connection, so a body never goes on with bytes not read).
  body.resize_and_overwrite(length, [&](char* data, std::size_t) {
    net::buffer_copy(net::buffer(data, buffered), buffer.data());
    return length;
  });
  buffer.consume(buffered);
  const auto whole_body_deadline = std::chrono::steady_clock::now() + limits.body_total;
  for (std::size_t filled = buffered; filled < length;) {
    stream.expires_at(std::min(std::chrono::steady_clock::now() + limits.body_idle, whole_body_deadline));
    boost::system::error_code ec;
    filled += co_await stream.async_read_some(net::buffer(body.data() + filled, length - filled),
                                              net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::eof) throw boost::system::system_error(bhttp::error::partial_message);
    if (ec) throw boost::system::system_error(ec);
  }
  stream.expires_never();
}

/// The body of an admitted request, read within the size limit (`body_limit`), the pause
/// limit and the whole-body limit (a timed-out read closes the connection). A chunked body's
/// bytes are added to `share` as they arrive (Busy once the cap on bodies in flight is
/// reached). Over the size limit, busy or with broken framing the connection closes after the
/// answer.
net::awaitable<BodyOutcome> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      bhttp::request_parser<RequestTextBody>& parser,
                                      const ConnectionLimits& limits, std::uint64_t body_limit,
                                      BodiesInFlight::Share* share) {
  if (const auto length = parser.content_length(); length && *length > body_limit) {
    co_return BodyOutcome::OverLimit;
  }
  if (parser.is_done()) co_return BodyOutcome::Complete;
  const auto& head = parser.get();
  if (auto expect = head.find(bhttp::field::expect);
      expect != head.end() && text::ascii_lower(expect->value()) == "100-continue") {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
    stream.expires_after(limits.write);
    co_await bhttp::async_write(stream, cont, net::use_awaitable);
  }
  if (const auto length = parser.content_length(); length && parser.get().body().empty()) {
    co_await read_declared_body(stream, buffer, parser.get().body(), static_cast<std::size_t>(*length),
                                limits);
    co_return BodyOutcome::Complete;
  }
  parser.body_limit(body_limit);
  // A declared length was counted on admission; chunks are counted as they arrive.
  auto* counted_share = parser.content_length() ? nullptr : share;
  std::uint64_t counted = 0;
  const auto whole_body_deadline = std::chrono::steady_clock::now() + limits.body_total;
  auto outcome = BodyOutcome::Complete;
  // Large reads: the buffer's free room sets how much one read may take.
  const auto expected = parser.content_length().value_or(kBodyReadRoom);
  if (buffer.capacity() - buffer.size() < kBodyReadRoom)
    buffer.reserve(buffer.size() +
                   static_cast<std::size_t>(std::min<std::uint64_t>(expected, kBodyReadRoom)));
  while (!parser.is_done()) {
    stream.expires_at(std::min(std::chrono::steady_clock::now() + limits.body_idle, whole_body_deadline));
    boost::system::error_code ec;
    co_await bhttp::async_read_some(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec == bhttp::error::body_limit) {
      outcome = BodyOutcome::OverLimit;
      break;
    }
    if (is_framing_error(ec)) {
      outcome = BodyOutcome::Malformed;
      break;
    }
    if (ec) throw boost::system::system_error(ec);
    if (counted_share != nullptr) {
      const std::uint64_t size = parser.get().body().size();
      if (size > counted && !counted_share->grow(size - counted)) {
        outcome = BodyOutcome::Busy;
        break;
      }
      counted = std::max(counted, size);
    }
  }
  stream.expires_never();
  co_return outcome;
}

/// Routes one admitted request and runs its handler.
net::awaitable<core::Reply> route_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          bhttp::request_parser<RequestTextBody>& parser, core::Request& req,
                                          ConnectionShared& shared, std::optional<ClientWatch>& watch,
                                          net::cancellation_signal& cancel, bool& close_after) {
  const bool body_pending = !parser.is_done();
  const auto match = shared.routes->match(req.method, req.path);
  if (match.route == nullptr) {
    close_after = body_pending;
    co_return no_route(req);
  }
  if (match.mcp_get) {
    close_after = body_pending;
    co_return mcp_get_refusal();
  }
  if (!match.method_allowed) {
    close_after = body_pending;
    co_return method_not_allowed(match.allow);
  }
  // Admission: the body's declared length is held against the cap while the request is
  // handled; a body sent in chunks is counted as it arrives, a compressed one also by what its
  // decoding produces.
  const std::uint64_t body_limit = std::min(server::kBodyLimit, match.route->body_limit);
  std::optional<BodiesInFlight::Share> admitted;
  auto refuse = [&] {
    spdlog::warn("[ProxyServer] request refused: request bodies in flight would exceed {} bytes",
                 server::kRequestBodiesInFlightLimit);
    close_after = true;
    return bodies_in_flight_refusal();
  };
  if (body_pending) {
    const auto declared = parser.content_length();
    if ((!declared || *declared <= body_limit) && !(admitted = shared.bodies.admit(declared.value_or(0)))) {
      co_return refuse();
    }
  }
  auto reading =
      read_body(stream, buffer, parser, shared.limits, body_limit, admitted ? &*admitted : nullptr);
  const auto body = co_await std::move(reading);
  if (stage_trace::enabled()) {
    if (auto* trace = req.extensions.get<stage_trace::Trace>()) trace->mark(stage_trace::Stage::BodyRead);
  }
  if (body == BodyOutcome::OverLimit) {
    close_after = true;
    if (match.route->over_limit) co_return match.route->over_limit();
    co_return match.route->reads_own_body ? error::into_response(server::body_too_large())
                                          : payload_too_large();
  }
  if (body == BodyOutcome::Busy) co_return refuse();
  if (body == BodyOutcome::Malformed) {
    close_after = true;
    co_return error::into_response(ProxyError::invalid_request("Malformed request body framing"));
  }
  req.body = std::move(parser.get().body());
  // A compressed body's decoding takes its output from the same share (see request intake).
  std::shared_ptr<BodiesInFlight::Share> decoding;
  if (admitted && !req.body.empty() && req.headers.contains("content-encoding")) {
    decoding = std::make_shared<BodiesInFlight::Share>(std::move(*admitted));
    req.extensions.insert_shared(decoding);
  }
  if (buffer.capacity() > kIdleBufferBytes && buffer.size() <= kIdleBufferBytes) buffer.shrink_to_fit();
  // From here until its reply is written, a client that leaves is noticed at once. While the
  // handler runs it is recorded as gone before the reply's head, and the handler is cancelled
  // there: what it waits on (an upstream request above all) ends now, not when it answers. It is
  // cancelled through the connection's task, which ends with it anyway.
  watch.emplace(stream.socket());
  req.extensions.insert_shared(watch->presence());
  watch->on_gone([&req, &shared, &cancel] {
    if (shared.state->access_log) shared.state->access_log->client_gone(req);
    cancel.emit(net::cancellation_type::terminal);
  });
  std::optional<core::Reply> reply;
  // The stop's cut, where the handler waits on nothing that takes it itself (the forwarder's wait
  // for a reply does), cancels the handler; the request is answered as one the stop ended.
  auto* server_stop = req.extensions.get<core::ServerStop>();
  bool cancelled_by_stop = false;
  try {
    const core::ServerStop::Interruption cut_while_handled(server_stop, [&cancelled_by_stop, &cancel] {
      cancelled_by_stop = true;
      cancel.emit(net::cancellation_type::terminal);
    });
    auto handling = match.route->handler(shared.state, req);
    reply = co_await std::move(handling);
  } catch (const std::exception& e) {
    // A handler cancelled because its client left, or by the stop's cut, ends quietly.
    if (!watch->gone() && !cancelled_by_stop)
      spdlog::error("[ProxyServer] handler of {} failed: {}", route_label(match.route->name), e.what());
  }
  if (cancelled_by_stop && !watch->gone()) {
    // The connection itself goes on: its reply is written.
    co_await net::this_coro::reset_cancellation_state();
    if (!reply) reply = error::into_response(ProxyError::server_stopped());
  }
  if (decoding) {
    req.extensions.remove<BodiesInFlight::Share>();
    // The decoded bytes would have passed the cap: the request is refused as one whose body
    // would have, whatever the handler made of its failed decoding.
    if (decoding->refused()) co_return refuse();
  }
  if (!reply) co_return error::into_response(ProxyError::internal_error("the request handler failed"));
  co_return std::move(*reply);
}

/// A reply sent before its request's body was read (a refusal by its length, a busy proxy):
/// the client may still be sending the body. Closing at once would answer those bytes with a
/// reset, which can take the reply with it before the client read it; so the sending side is
/// shut (the client reads the reply and its end) and what still comes is read and dropped
/// until the client closes, for at most a few seconds and the body limit's bytes.
net::awaitable<void> drain_unread_body(beast::tcp_stream& stream) {
  constexpr auto kLingerTime = std::chrono::seconds(5);
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(kLingerTime);
  std::array<char, 16384> sink{};
  for (std::uint64_t dropped = 0; dropped < server::kBodyLimit;) {
    // Named before the co_await: g++ 12 may destroy temporaries there twice.
    auto reading = stream.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
    const std::size_t n = co_await std::move(reading);
    if (ec) break;
    dropped += n;
  }
  stream.expires_never();
}

net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ConnectionShared> shared,
                                      std::shared_ptr<net::cancellation_signal> stop) {
  beast::tcp_stream stream(std::move(socket));
  // Where the stop's cut reaches the request in flight (it outlives the ticket).
  ConnectionSet::CutPoint cut_point;
  // Ends the connection as it is (on its executor; the task may resume at once, so nothing of
  // it is touched afterwards).
  const auto end_now = [&stream, signal = stop] {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    signal->emit(net::cancellation_type::terminal);
  };
  // Counted from here on; the stop and the cap on connections without a head end it through the set.
  const auto ticket = shared->connections->add(stream.get_executor(), stream.socket(), stop, &cut_point);
  if (!ticket) {
    spdlog::debug("[ProxyServer] connection refused: too many open connections or stopping");
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    co_return;
  }
  boost::system::error_code opt_ec;
  stream.socket().set_option(tcp::no_delay(true), opt_ec);
  ticket->waiting_for_head(true);
  OriginalHeaderCases cases;
  if (!co_await peek_header_cases(stream.socket(), shared->limits, cases)) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  ticket->head_arriving();
  const auto peer = peer_of(stream.socket());
  beast::flat_buffer buffer;
  bool body_unread = false;  // the last reply went out before its request's body was read
  try {
    for (bool first_request = true;; first_request = false) {
      // A stopping server takes no further request on a connection.
      if (!first_request && shared->connections->stopping()) break;
      bhttp::request_parser<RequestTextBody> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      ticket->waiting_for_head(true);
      boost::system::error_code ec;
      // The head's own deadline runs from its first byte: the peek saw it for the first request,
      // a keep-alive connection waits for it under the idle limit.
      bool head_done = false;
      if (!first_request && buffer.size() == 0) {
        stream.expires_after(shared->limits.idle);
        const auto room = beast::read_size(buffer, kHeadReadRoom);
        const auto n = co_await stream.async_read_some(buffer.prepare(room),
                                                       net::redirect_error(net::use_awaitable, ec));
        buffer.commit(n);
        if (!ec) {
          head_done = parse_buffered_head(parser, buffer, ec);
          if (!head_done && !ec) ticket->head_arriving();
        }
      }
      if (!ec && !head_done) {
        stream.expires_after(shared->limits.head);
        co_await bhttp::async_read_header(stream, buffer, parser,
                                          net::redirect_error(net::use_awaitable, ec));
      }
      if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset)
        break;
      if (ec == beast::error::timeout || ec == net::error::operation_aborted || !stream.socket().is_open())
        break;
      if (ec) {
        // A head that does not parse gets the answer HTTP/1 gives it, then the connection ends.
        bhttp::response<bhttp::string_body> bad{bhttp::status::bad_request, 11};
        bad.keep_alive(false);
        bad.prepare_payload();
        stream.expires_after(shared->limits.write);
        boost::system::error_code wec;
        co_await bhttp::async_write(stream, bad, net::redirect_error(net::use_awaitable, wec));
        break;
      }
      stream.expires_never();
      ticket->waiting_for_head(false);

      const auto& head = parser.get();
      if (const auto refusal = refuse_head(head)) {
        co_await write_refusal(stream, refusal->first, head.version(), refusal->second, shared->limits);
        break;
      }
      core::Request req = make_request(head, peer);
      req.extensions.insert(cases);
      // The stop's cut reaches this request through its stop record.
      auto server_stop = std::make_shared<core::ServerStop>();
      if (cut_point.cut) server_stop->cut_now();
      req.extensions.insert_shared(server_stop);
      cut_point.request = server_stop;
      // The request's rows (access log, request log, provider health) are gathered here and
      // handed to the write queue together once its reply is out.
      auto rows = std::make_shared<database::WriteBundle>();
      req.extensions.insert_shared(rows);
      const HandOffAtEnd hand_off_rows{rows};
      auto trace = stage_trace::start();
      if (trace) {
        trace->mark(stage_trace::Stage::HeadRead);
        req.extensions.insert_shared(trace);
      }
      const bool head_request = head.method() == bhttp::verb::head;
      const unsigned version = head.version();
      bool keep_alive = head.keep_alive();

      auto& state = *shared->state;
      if (state.access_log) state.access_log->begin(req);
      core::Reply reply;
      bool close_after = false;
      std::optional<ClientWatch> watch;
      auto decision =
          check_access(req, state.route_token ? std::string_view(*state.route_token) : std::string_view());
      if (decision.rejection) {
        reply = std::move(*decision.rejection);
        close_after = !parser.is_done();
      } else {
        if (decision.token_from_path) strip_route_prefix(req, decision.rest);
        if (state.user_agent_observer) state.user_agent_observer(req.headers.get("user-agent"));
        reply = co_await route_request(stream, buffer, parser, req, *shared, watch, *stop, close_after);
      }
      if (trace) trace->mark(stage_trace::Stage::ReplyReady);
      if (state.access_log) state.access_log->finish(req, reply);
      // A client that left while its request was handled gets nothing: the reply (and the
      // upstream behind a stream) is dropped here.
      if (watch && watch->gone()) break;
      if (watch) watch->on_gone(nullptr);

      keep_alive = keep_alive && !close_after && !shared->connections->stopping();
      body_unread = close_after && !parser.is_done();
      if (auto* handoff = reply.extensions.get<core::UpgradeHandoff>(); handoff && reply.status == 101) {
        watch.reset();
        co_await write_switching_head(stream, reply, shared->limits);
        if (state.access_log) state.access_log->written(req);
        std::string buffered(static_cast<const char*>(buffer.data().data()), buffer.size());
        handoff->take(stream.release_socket(), std::move(buffered));
        co_return;
      }
      const auto after_reply = req.extensions.get_shared<core::AfterReply>();
      // The stop's cut ends a stream with its format's failure event as its last bytes; any other
      // reply still being written goes with its connection.
      const core::ServerStop::Interruption cut_while_written(
          server_stop.get(), [held = std::weak_ptr<core::ReplyStream>(reply.stream), &end_now] {
            const auto body = held.lock();
            if (!body || !body->cut(error::proxy_error_text(ProxyError::server_stopped()))) end_now();
          });
      if (server_stop->cut() && reply.stream)
        (void)reply.stream->cut(error::proxy_error_text(ProxyError::server_stopped()));
      const bool keep = co_await write_reply(stream, reply, version, keep_alive, head_request, shared->limits,
                                             watch ? &*watch : nullptr, after_reply.get(), trace.get());
      watch.reset();
      cut_point.request.reset();
      if (trace) {
        trace->mark(stage_trace::Stage::ReplyWritten);
        spdlog::info("[StageTrace] status={} {}", reply.status, trace->summary());
      }
      if (state.access_log) state.access_log->written(req);
      if (after_reply) after_reply->release();
      if (!keep || shared->connections->stopping()) break;
      // The reply is out: its rows go to the write queue now, and when a burst filled the
      // queue the connection's next request waits for room (a write is never dropped).
      rows->close();
      if (!database::write_queue_has_room()) {
        auto room = database::wait_for_room();
        co_await std::move(room);
      }
    }
  } catch (const boost::system::system_error& e) {
    spdlog::debug("[SRV-006] connection error: {}", e.code().message());
  } catch (const std::exception& e) {
    spdlog::debug("[SRV-006] connection error: {}", e.what());
  }
  if (body_unread && stream.socket().is_open()) {
    try {
      auto draining = drain_unread_body(stream);
      co_await std::move(draining);
    } catch (const boost::system::system_error&) {
      // The server's stop cancelled the connection meanwhile: nothing more to wait for.
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

net::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                 std::shared_ptr<ConnectionShared> shared) {
  LogThrottle accept_failures;
  for (;;) {
    boost::system::error_code ec;
    // Each connection lives on one network thread: its reads, its upstream transfer and
    // its writes hand work to each other on that thread, never waking another one.
    const auto connection_executor = runtime::network_executor();
    tcp::socket socket =
        co_await acceptor->async_accept(connection_executor, net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted || !acceptor->is_open()) break;
    if (ec) {
      // Out of descriptors: the waiting client is refused at once rather than left waiting.
      if (runtime::out_of_descriptors(ec)) {
        if (shared->connections->refuse_waiting(acceptor->native_handle(), "SRV-005")) continue;
      } else if (auto held = accept_failures.admit()) {
        spdlog::error("[SRV-005] accept 失败: {}{}", ec.message(), LogThrottle::held_back_note(*held));
      }
      net::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      runtime::keep_descriptor_reserve();
      continue;
    }
    auto ex = socket.get_executor();
    // The stop cancels the connection's task through this signal (see ConnectionSet).
    // The completion handler keeps the signal alive until the task has fully completed.
    auto stop = std::make_shared<net::cancellation_signal>();
    auto slot = stop->slot();
    net::co_spawn(ex, serve_connection(std::move(socket), shared, stop),
                  net::bind_cancellation_slot(slot, [stop](std::exception_ptr) {}));
  }
  // Connections that handlers took over (upgrades) end with the server.
  if (auto* upgraded = shared->state->services.get<core::UpgradedConnections>()) upgraded->close_all();
  // The stop: not running any more, then no start time (one lock after the other).
  shared->state->update_status([](ProxyStatus& s) { s.running = false; });
  shared->state->set_start_time(std::nullopt);
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

std::string first_loopback_refusal(std::string_view value) {
  return fmt::format("只允许监听本机地址。\n例如：127.0.0.1 或 ::1\n当前值：{}", value);
}

std::string second_loopback_refusal(std::string_view value) {
  return fmt::format("为保护本机凭据，只允许监听本机地址。\n例如：127.0.0.1 或 ::1\n当前值：{}", value);
}

}  // namespace

ProxyResult<std::string> check_listen_address(std::string_view configured) {
  const auto trimmed = text::trim(configured);
  boost::system::error_code ec;
  const auto address = net::ip::make_address(std::string(trimmed), ec);
  if (ec) return fail(ProxyError::bind_failed(first_loopback_refusal(configured)));
  const bool loopback = address.is_v4() ? (address.to_v4().to_uint() >> 24) == 127
                                        : address.to_v6() == net::ip::address_v6::loopback();
  if (!loopback) return fail(ProxyError::bind_failed(second_loopback_refusal(configured)));
  return address.to_string();
}

ProxyServer::ProxyServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ProxyServer> ProxyServer::create(ProxyServerConfig config,
                                                 std::shared_ptr<SettingsStore> store,
                                                 std::string route_token, RouteTable routes,
                                                 ConnectionLimits limits) {
  auto impl = std::make_shared<Impl>();
  impl->config = config;
  impl->limits = limits;
  impl->routes = std::make_shared<const RouteTable>(std::move(routes));
  const std::size_t max_open =
      limits.max_open != 0 ? limits.max_open : connection_cap_for(runtime::open_file_limit());
  spdlog::debug("[ProxyServer] at most {} open connections", max_open);
  impl->connections = std::make_shared<ConnectionSet>(
      ConnectionSet::Limits{max_open, limits.max_waiting_for_head, limits.silent_after});
  impl->state = std::make_shared<ProxyState>();
  impl->state->set_config(config);
  impl->state->route_token = std::make_shared<const std::string>(std::move(route_token));
  bool gate = false;
  if (store) {
    auto value = store->get_setting(kAccountRouteGateKey);
    gate = value.has_value() && value->has_value();
  }
  impl->state->account_route_gate->store(gate);
  impl->state->store = std::move(store);
  // The Codex client gate sees the user agent of every request that passed the access control.
  impl->state->user_agent_observer =
      [gate_flag = impl->state->account_route_gate, store = impl->state->store,
       editor = codex_client_gate::config_editor()](std::optional<std::string_view> ua) {
        codex_client_gate::observe_user_agent(*gate_flag, store, editor, ua);
      };
  return std::unique_ptr<ProxyServer>(new ProxyServer(std::move(impl)));
}

ProxyServer::~ProxyServer() {
  std::function<void()> sender;
  {
    std::lock_guard lock(impl_->slots_mutex);
    sender = std::move(impl_->shutdown_sender);
    impl_->shutdown_sender = nullptr;
  }
  // A server dropped while it runs takes its connections with it; after a stop they are the
  // stop's to leave or end.
  if (!sender) return;
  sender();
  impl_->connections->end_all();
}

ProxyResult<LocalAddress> ProxyServer::start() {
  std::lock_guard lock(impl_->slots_mutex);
  if (impl_->shutdown_sender) return fail(ProxyError::already_running());

  const auto address_text = check_listen_address(impl_->config.listen_address);
  if (!address_text) return fail(address_text.error());

  auto acceptor = std::make_shared<tcp::acceptor>(net::make_strand(runtime::io()));
  boost::system::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address(*address_text), impl_->config.listen_port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) runtime::close_on_exec(acceptor->native_handle());
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ProxyError::bind_failed(ec.message()));
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) return fail(ProxyError::bind_failed(ec.message()));

  spdlog::info("[SRV-001] 代理服务器启动于 {}:{}", bound.address().to_string(), bound.port());
  larkspan::net::outbound_proxy::set_proxy_port(bound.port());

  impl_->shutdown_sender = [acceptor] {
    net::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->cancel(ignored);
      acceptor->close(ignored);
    });
  };
  const std::string configured_address = impl_->config.listen_address;
  impl_->state->update_status([&](ProxyStatus& s) {
    s.running = true;
    s.address = configured_address;
    s.port = bound.port();
  });
  impl_->state->set_start_time(std::chrono::steady_clock::now());

  auto shared = std::make_shared<ConnectionShared>();
  shared->state = impl_->state;
  shared->routes = impl_->routes;
  shared->limits = impl_->limits;
  shared->connections = impl_->connections;
  auto done = std::make_shared<std::promise<std::string>>();
  impl_->accept_task = done->get_future().share();
  net::co_spawn(acceptor->get_executor(), accept_loop(acceptor, shared), [done](std::exception_ptr failure) {
    if (!failure) {
      done->set_value({});
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      done->set_value(e.what());
    } catch (...) {
      done->set_value("accept loop failed");
    }
  });
  return LocalAddress{bound.address().to_string(), bound.port()};
}

net::awaitable<ProxyResult<void>> ProxyServer::stop(InFlight in_flight) {
  std::function<void()> sender;
  std::shared_future<std::string> task;
  {
    std::lock_guard lock(impl_->slots_mutex);
    sender = std::move(impl_->shutdown_sender);
    impl_->shutdown_sender = nullptr;
    if (!sender) co_return fail(ProxyError::not_running());
    task = std::move(impl_->accept_task);
    impl_->accept_task = {};
  }
  sender();
  // The idle connections end now (they would go on serving with the old route token); the
  // requests in flight go on.
  impl_->connections->drain();
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + kStopLimit;
  net::steady_timer poll(co_await net::this_coro::executor);
  while (task.valid() && task.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ignored;
    co_await poll.async_wait(net::redirect_error(net::use_awaitable, ignored));
  }
  const bool accept_ended =
      !task.valid() || task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  bool ended = accept_ended;
  if (accept_ended && in_flight == InFlight::Cut) {
    auto ending = end_in_flight({impl_->connections}, started + kStopGrace, deadline);
    ended = co_await std::move(ending);
  }
  if (!ended) {
    // At the exit, what is still open when the limit passes is ended as it is.
    if (in_flight == InFlight::Cut) impl_->connections->end_all();
    spdlog::warn("[SRV-003] 代理服务器停止超时（5秒），强制继续");
    co_return fail(ProxyError::stop_timeout());
  }
  if (task.valid()) {
    const auto failure = task.get();
    if (!failure.empty()) {
      spdlog::warn("[SRV-004] 代理服务器任务异常终止: {}", failure);
      co_return fail(ProxyError::stop_failed(failure));
    }
  }
  spdlog::info("[SRV-002] 代理服务器已完全停止");
  co_return ProxyResult<void>{};
}

ProxyResult<void> ProxyServer::shutdown(InFlight in_flight) {
  auto done = net::co_spawn(runtime::io(), stop(in_flight), net::use_future);
  return done.get();
}

std::size_t ProxyServer::open_connections() const { return impl_->connections->open(); }

std::shared_ptr<ConnectionSet> ProxyServer::connections() const { return impl_->connections; }

ProxyStatus ProxyServer::get_status() const {
  auto status = impl_->state->status();
  if (const auto started = impl_->state->start_time()) {
    status.uptime_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *started)
            .count());
  }
  status.active_targets.clear();
  for (const auto& [app, provider] : impl_->state->current_providers()) {
    status.active_targets.push_back(ActiveTarget{app, provider.second, provider.first});
  }
  return status;
}

void ProxyServer::set_active_target(std::string app_type, std::string provider_id,
                                    std::string provider_name) {
  impl_->state->set_current_provider(std::move(app_type), std::move(provider_id), std::move(provider_name));
}

std::shared_ptr<ProxyState> ProxyServer::state() const { return impl_->state; }

}  // namespace larkspan::proxy::server
