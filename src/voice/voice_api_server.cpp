#include "voice/voice_api_server.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>
#include <mutex>
#include <variant>

#include "base/runtime/async_lock.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/listener_budget.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto_primitives.hpp"
#include "base/support/json_text.hpp"
#include "base/support/record.hpp"
#include "commands/voice_api_state.hpp"
#include "proxy/server/bodies_in_flight.hpp"
#include "proxy/server/connection_set.hpp"
#include "voice/backend.hpp"
#include "voice/failure.hpp"

namespace larkspan::voice::voice_api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kHeaderLimit = 64 * 1024;
/// Wait for a request head, from the connection's start or its last reply.
constexpr auto kHeadLimit = std::chrono::seconds(15);
/// Longest time for a whole request body, and for writing one reply.
constexpr auto kBodyTimeLimit = std::chrono::seconds(120);
constexpr auto kWriteLimit = std::chrono::seconds(60);
/// Most connections waiting for a request head before silent ones are pushed out, and how
/// long a connection waits without a byte before it counts as silent.
constexpr std::size_t kMostWaitingForHead = 16;
constexpr auto kSilentAfter = std::chrono::seconds(5);
/// How much of a refused oversized body is read and dropped before the connection closes,
/// so the client sees the 413 instead of a reset.
constexpr std::size_t kDrainLimit = 64u << 20;

struct TranscribeBody {
  std::string audio_base64;
  std::optional<std::string> language;
  std::optional<std::string> mime;
  static constexpr auto schema() {
    using namespace record;
    using S = TranscribeBody;
    return define("TranscribeBody", field("audio_base64", &S::audio_base64), field("language", &S::language),
                  field("mime", &S::mime));
  }
};

struct RealtimeBody {
  std::string sdp;
  std::optional<std::string> voice;
  std::optional<std::string> instructions;
  static constexpr auto schema() {
    using namespace record;
    using S = RealtimeBody;
    return define("RealtimeBody", field("sdp", &S::sdp), field("voice", &S::voice),
                  field("instructions", &S::instructions));
  }
};

/// What every connection of one server shares: the token, the stop mark, the open
/// connections and the body bytes held right now.
struct ServerShared {
  std::string token;
  std::atomic<bool> stopping{false};
  std::shared_ptr<proxy::server::ConnectionSet> connections =
      std::make_shared<proxy::server::ConnectionSet>(proxy::server::ConnectionSet::Limits{
          std::min(kMaxOpenConnections, runtime::connection_cap(runtime::Listener::VoiceApi)),
          kMostWaitingForHead, std::chrono::duration_cast<std::chrono::milliseconds>(kSilentAfter)});
  proxy::server::BodiesInFlight bodies{kBodyBytesHeldLimit};
};

struct Listener {
  explicit Listener(asio::any_io_executor executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
};

struct RunningServer {
  std::string token;
  std::uint16_t port = 0;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<ServerShared> shared;
};

/// The server slot: at most one server; the published copy of its status for readers
/// that cannot wait for the lock.
struct Slot {
  runtime::AsyncLock lock{runtime::executor()};
  std::optional<RunningServer> server;
  std::mutex published_mutex;
  VoiceApiStatus published;
};

Slot& slot() {
  // Never destroyed: its lock belongs to the runtime's io_context, which is gone by the time
  // the exit handlers run (the server itself is let go when the runtime stops).
  static auto* const instance = new Slot;
  return *instance;
}

VoiceApiStatus status_of(const std::optional<RunningServer>& server) {
  if (!server) return {};
  return VoiceApiStatus{true, server->port, server->token};
}

/// Called with the slot's lock held.
void publish(Slot& s) {
  std::lock_guard guard(s.published_mutex);
  s.published = status_of(s.server);
  commands::voice_api::running_flag().store(s.server.has_value());
}

bool printable_header(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::optional<std::string> allow;
};

Reply json_reply(unsigned status, const boost::json::value& value) {
  return Reply{status, json_text::compact(value), "application/json", {}};
}

Reply failure_reply_of(const VoiceApiFailure& failure) {
  auto reply = failure_reply(failure);
  return Reply{reply.status, std::move(reply.body), "application/json", {}};
}

Reply unauthorized() { return json_reply(401, boost::json::object{{"error", "unauthorized"}}); }

std::optional<std::string_view> header_text(const http::request<http::string_body>& request,
                                            http::field field) {
  const auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

asio::awaitable<Reply> healthz() {
  auto reading = runtime::on_blocking_pool([] { return voice_status(); });
  const auto readiness = co_await std::move(reading);
  co_return json_reply(200, boost::json::object{{"ok", readiness.auth}, {"auth", readiness.auth}});
}

asio::awaitable<Reply> transcribe_route(const http::request<http::string_body>& request) {
  auto content_type = header_text(request, http::field::content_type);
  if (content_type && !printable_header(*content_type)) content_type.reset();
  TranscribeRequest job;
  if (content_type && content_type->starts_with("application/json")) {
    auto parsed = record::from_text<TranscribeBody>(request.body());
    if (!parsed) {
      co_return failure_reply_of(
          failure(FailureKind::Internal, fmt::format("JSON 无效。\n{}", parsed.error().text())));
    }
    job.audio_base64 = std::move(parsed->audio_base64);
    job.language = std::move(parsed->language);
    job.mime = std::move(parsed->mime);
  } else {
    job.audio_base64 = base64::encode(request.body());
    job.mime = content_type && !content_type->empty() ? std::string(*content_type) : std::string("audio/wav");
  }
  auto transcribing = transcribe(std::move(job));
  auto result = co_await std::move(transcribing);
  if (!result) co_return failure_reply_of(result.error());
  co_return json_reply(200, to_json(*result));
}

asio::awaitable<Reply> realtime_route(const http::request<http::string_body>& request) {
  auto parsed = record::from_text<RealtimeBody>(request.body());
  if (!parsed) {
    co_return failure_reply_of(
        failure(FailureKind::Internal,
                fmt::format("JSON 无效（需要 {{\"sdp\": \"...\"}}）。\n{}", parsed.error().text())));
  }
  RealtimeRequest call{std::move(parsed->sdp), std::move(parsed->voice), std::move(parsed->instructions)};
  auto starting = start_realtime_call(std::move(call));
  auto result = co_await std::move(starting);
  if (!result) co_return failure_reply_of(result.error());
  co_return json_reply(200, to_json(*result));
}

Reply not_allowed(std::string_view allow) {
  Reply reply{405, {}, "text/plain", std::string(allow)};
  return reply;
}

/// The routes of the server.
enum class Route { Healthz, Transcribe, Realtime };

/// What the head alone decides: the route, or the reply that refuses the request before
/// any body byte is kept (unrouted path or method, a missing or wrong token, a declared
/// body over the limit).
std::variant<Route, Reply> route_head(const http::request_header<>& head,
                                      const std::optional<std::string>& authorization,
                                      const ServerShared& shared) {
  std::string_view target(head.target().data(), head.target().size());
  const auto path = target.substr(0, target.find('?'));
  const auto method = head.method();
  Route route{};
  if (path == "/healthz") {
    if (method != http::verb::get && method != http::verb::head) return not_allowed("GET,HEAD");
    route = Route::Healthz;
  } else if (path == "/v1/transcribe") {
    if (method != http::verb::post) return not_allowed("POST");
    route = Route::Transcribe;
  } else if (path == "/v1/realtime/calls") {
    if (method != http::verb::post) return not_allowed("POST");
    route = Route::Realtime;
  } else {
    return Reply{404, {}, "text/plain", {}};
  }
  if (!bearer_matches(authorization ? std::optional<std::string_view>(*authorization) : std::nullopt,
                      shared.token)) {
    return unauthorized();
  }
  return route;
}

asio::awaitable<Reply> run_route(Route route, const http::request<http::string_body>& request) {
  switch (route) {
    case Route::Healthz: {
      auto answering = healthz();
      co_return co_await std::move(answering);
    }
    case Route::Transcribe: {
      auto answering = transcribe_route(request);
      co_return co_await std::move(answering);
    }
    case Route::Realtime: {
      auto answering = realtime_route(request);
      co_return co_await std::move(answering);
    }
  }
  co_return Reply{404, {}, "text/plain", {}};
}

Reply payload_too_large() { return json_reply(413, boost::json::object{{"error", "payload too large"}}); }

Reply busy() { return json_reply(503, boost::json::object{{"error", "busy"}}); }

http::response<http::string_body> make_response(Reply reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  if (!reply.body.empty() || reply.content_type == "application/json") {
    response.set(http::field::content_type, reply.content_type);
  }
  if (reply.allow) response.set(http::field::allow, *reply.allow);
  response.body() = std::move(reply.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

/// Reads until the request head is complete and leaves every byte in `buffer` for the
/// parser; the raw head (request line and header lines). None when the connection ends
/// first or the head grows past the limit.
asio::awaitable<std::optional<std::string>> read_raw_head(beast::tcp_stream& stream,
                                                          beast::flat_buffer& buffer,
                                                          proxy::server::ConnectionSet::Ticket& ticket) {
  std::string raw = beast::buffers_to_string(buffer.data());
  buffer.consume(buffer.size());
  std::array<char, 8192> chunk{};
  while (raw.find("\r\n\r\n") == std::string::npos) {
    if (raw.size() > kHeaderLimit) co_return std::nullopt;
    auto reading = stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    auto [error, bytes] = co_await std::move(reading);
    if (error) co_return std::nullopt;
    if (raw.empty()) ticket.head_arriving();
    raw.append(chunk.data(), bytes);
  }
  auto room = buffer.prepare(raw.size());
  asio::buffer_copy(room, asio::buffer(raw));
  buffer.commit(raw.size());
  raw.resize(raw.find("\r\n\r\n") + 2);
  co_return raw;
}

/// The first header of that name as sent, leading blanks dropped and trailing ones kept
/// (the parser trims both, and a token with a trailing blank is not the token).
std::optional<std::string> raw_header(std::string_view head, std::string_view name) {
  std::size_t end = head.find("\r\n");
  while (end != std::string_view::npos && end + 2 < head.size()) {
    const auto start = end + 2;
    end = head.find("\r\n", start);
    const auto line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !beast::iequals(line.substr(0, colon), name)) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return std::string(value);
  }
  return std::nullopt;
}

/// Reads and drops what the client still sends, within limits, then closes.
asio::awaitable<void> drain_and_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 65536> scratch{};
  std::size_t drained = 0;
  stream.expires_after(std::chrono::seconds(5));
  while (drained < kDrainLimit) {
    auto reading = stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    auto [error, bytes] = co_await std::move(reading);
    if (error) break;
    drained += bytes;
  }
  stream.socket().close(ignored);
}

/// Writes one reply (its head alone for HEAD); false when writing failed.
asio::awaitable<bool> write_reply(beast::tcp_stream& stream, Reply reply, unsigned version, bool keep_alive,
                                  bool head_only) {
  auto response = make_response(std::move(reply), version, keep_alive);
  stream.expires_after(kWriteLimit);
  beast::error_code write_error;
  if (head_only) {
    http::response_serializer<http::string_body> serializer{response};
    auto writing = http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    auto [error, written] = co_await std::move(writing);
    (void)written;
    write_error = error;
  } else {
    auto writing = http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    auto [error, written] = co_await std::move(writing);
    (void)written;
    write_error = error;
  }
  co_return !write_error;
}

/// How the body of an admitted request arrived.
enum class BodyOutcome { Complete, OverLimit, Busy, Broken };

/// Reads the body of an admitted request within the limit; a chunked body's bytes are added
/// to `share` as they arrive (a declared length was counted on admission).
asio::awaitable<BodyOutcome> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       http::request_parser<http::string_body>& parser,
                                       proxy::server::BodiesInFlight::Share& share) {
  const bool chunked = !parser.content_length();
  std::uint64_t counted = 0;
  stream.expires_after(kBodyTimeLimit);
  while (!parser.is_done()) {
    auto reading = http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [error, bytes] = co_await std::move(reading);
    (void)bytes;
    if (error == http::error::body_limit) co_return BodyOutcome::OverLimit;
    if (error) co_return BodyOutcome::Broken;
    if (chunked) {
      const std::uint64_t size = parser.get().body().size();
      if (size > counted && !share.grow(size - counted)) co_return BodyOutcome::Busy;
      counted = std::max(counted, size);
    }
  }
  co_return BodyOutcome::Complete;
}

/// Answers a request refused before its body was read: the connection stays for the next
/// request when there is no body; otherwise what the client still sends is drained within
/// limits and the connection closes.
asio::awaitable<bool> refuse(beast::tcp_stream& stream, Reply reply,
                             const http::request<http::string_body>& head, bool body_pending,
                             const ServerShared& shared) {
  const bool keep = head.keep_alive() && !body_pending && !shared.stopping.load();
  auto writing =
      write_reply(stream, std::move(reply), head.version(), keep, head.method() == http::verb::head);
  const bool written = co_await std::move(writing);
  if (written && body_pending) {
    auto draining = drain_and_close(stream);
    co_await std::move(draining);
    co_return false;
  }
  co_return written&& keep;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerShared> shared,
                                       std::shared_ptr<asio::cancellation_signal> stop) {
  beast::tcp_stream stream(std::move(socket));
  // Counted from here on: past the cap the connection is closed at once, unless a silent one
  // or one whose head trickles in makes room.
  const auto ticket = shared->connections->add(stream.get_executor(), stream.socket(), std::move(stop));
  if (!ticket) {
    spdlog::debug("[voice-api] connection refused: too many open connections");
    beast::error_code ignored;
    stream.socket().close(ignored);
    co_return;
  }
  beast::flat_buffer buffer;
  while (true) {
    ticket->waiting_for_head(true);
    stream.expires_after(kHeadLimit);
    auto heading = read_raw_head(stream, buffer, *ticket);
    auto head = co_await std::move(heading);
    if (!head) co_return;
    ticket->waiting_for_head(false);
    const auto authorization = raw_header(*head, "authorization");
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The declared length is judged below, once the token is: the parser only reads the head.
    parser.body_limit(boost::none);
    // The whole head is in the buffer: the parser takes it without another read.
    auto parsing = http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [head_error, head_bytes] = co_await std::move(parsing);
    (void)head_bytes;
    if (head_error) co_return;
    const auto& header = parser.get();
    const bool body_pending = !parser.is_done();
    // The token is looked at before any body byte is kept.
    auto decided = route_head(header, authorization, *shared);
    if (auto* refusal = std::get_if<Reply>(&decided)) {
      auto refusing = refuse(stream, std::move(*refusal), header, body_pending, *shared);
      if (!co_await std::move(refusing)) co_return;
      continue;
    }
    const auto declared = parser.content_length();
    std::optional<proxy::server::BodiesInFlight::Share> share;
    if (declared && *declared > kBodyLimit) {
      auto refusing = refuse(stream, payload_too_large(), header, body_pending, *shared);
      if (!co_await std::move(refusing)) co_return;
      continue;
    }
    if (!(share = shared->bodies.admit(declared.value_or(0)))) {
      spdlog::warn("[voice-api] request refused: request bodies held would exceed {} bytes",
                   kBodyBytesHeldLimit);
      auto refusing = refuse(stream, busy(), header, body_pending, *shared);
      if (!co_await std::move(refusing)) co_return;
      continue;
    }
    parser.body_limit(kBodyLimit);
    auto reading = read_body(stream, buffer, parser, *share);
    const auto body = co_await std::move(reading);
    if (body == BodyOutcome::Broken) co_return;
    if (body != BodyOutcome::Complete) {
      auto refusing = refuse(stream, body == BodyOutcome::OverLimit ? payload_too_large() : busy(), header,
                             true, *shared);
      co_await std::move(refusing);
      co_return;
    }
    auto request = parser.release();
    stream.expires_never();
    auto routing = run_route(std::get<Route>(decided), request);
    auto reply = co_await std::move(routing);
    // The body is no longer needed once the route has answered.
    request.body() = std::string();
    share.reset();
    const bool keep = request.keep_alive() && !shared->stopping.load();
    auto writing =
        write_reply(stream, std::move(reply), request.version(), keep, request.method() == http::verb::head);
    const bool written = co_await std::move(writing);
    if (!written || !keep) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
  }
}

bool transient_accept_error(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::connection_aborted ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory ||
         error == boost::system::errc::too_many_files_open_in_system;
}

/// Clears the slot after a failed server, only when it still holds that server.
asio::awaitable<void> forget_failed(std::shared_ptr<Listener> listener) {
  auto& s = slot();
  auto locking = s.lock.acquire();
  auto held = co_await std::move(locking);
  if (s.server && s.server->listener == listener) {
    s.server.reset();
    publish(s);
  }
}

asio::awaitable<void> serve(std::shared_ptr<Listener> listener, std::shared_ptr<ServerShared> shared) {
  asio::steady_timer pause(listener->acceptor.get_executor());
  while (true) {
    auto accepting = listener->acceptor.async_accept(asio::make_strand(runtime::io()),
                                                     asio::as_tuple(asio::use_awaitable));
    auto [error, socket] = co_await std::move(accepting);
    if (!error) {
      // The connection set ends a pushed-out connection's task through this signal; the
      // completion handler keeps it alive until the task has ended.
      auto stop = std::make_shared<asio::cancellation_signal>();
      auto slot = stop->slot();
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve_connection(std::move(socket), shared, stop),
                     asio::bind_cancellation_slot(slot, [stop](std::exception_ptr) {}));
      continue;
    }
    if (error == asio::error::operation_aborted || !listener->acceptor.is_open() || shared->stopping.load())
      co_return;
    if (runtime::out_of_descriptors(error) &&
        shared->connections->refuse_waiting(listener->acceptor.native_handle(), "voice-api")) {
      continue;
    }
    if (transient_accept_error(error)) {
      pause.expires_after(std::chrono::milliseconds(100));
      auto waiting = pause.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
      runtime::keep_descriptor_reserve();
      continue;
    }
    spdlog::error("[voice-api] 服务器退出: {}", error.message());
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
    auto forgetting = forget_failed(listener);
    co_await std::move(forgetting);
    co_return;
  }
}

/// Closes the listener on its own strand and waits for it.
asio::awaitable<void> close_listener(std::shared_ptr<Listener> listener) {
  auto closing = runtime::run_on(listener->acceptor.get_executor(), [listener] {
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
    return true;
  });
  co_await std::move(closing);
}

void drop_at_runtime_stop() {
  static std::once_flag once;
  std::call_once(once, [] {
    runtime::at_stop([] {
      auto& s = slot();
      if (s.server) {
        s.server->shared->stopping.store(true);
        s.server.reset();
        publish(s);
      }
    });
  });
}

}  // namespace

boost::json::value to_json(const VoiceApiStatus& status) {
  boost::json::object object;
  object["running"] = status.running;
  object["port"] = status.port ? boost::json::value(*status.port) : boost::json::value(nullptr);
  object["token"] = status.token ? boost::json::value(*status.token) : boost::json::value(nullptr);
  return object;
}

std::optional<std::string> new_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (!crypto::random_bytes(bytes)) return std::nullopt;
  for (std::size_t uuid = 0; uuid < 32; uuid += 16) {
    bytes[uuid + 6] = static_cast<std::uint8_t>((bytes[uuid + 6] & 0x0F) | 0x40);
    bytes[uuid + 8] = static_cast<std::uint8_t>((bytes[uuid + 8] & 0x3F) | 0x80);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (auto byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0x0F]);
  }
  crypto::wipe(bytes);
  return token;
}

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization || !printable_header(*authorization) || !authorization->starts_with(kScheme))
    return false;
  const auto presented = authorization->substr(kScheme.size());
  if (presented.size() != token.size() || token.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(presented[i] ^ token[i]);
  }
  return difference == 0;
}

asio::awaitable<std::expected<VoiceApiStatus, std::string>> start_server(std::optional<std::uint16_t> port) {
  auto& s = slot();
  auto locking = s.lock.acquire();
  auto held = co_await std::move(locking);
  if (s.server) co_return status_of(s.server);
  auto token = new_token();
  if (!token) co_return std::unexpected(fmt::format("无法生成访问令牌。\n{}", crypto::random_failure_text()));
  const std::uint16_t requested = port.value_or(kDefaultPort);
  auto listener = std::make_shared<Listener>(asio::make_strand(runtime::io()));
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), requested);
  boost::system::error_code ec;
  listener->acceptor.open(loopback.protocol(), ec);
  if (!ec) runtime::close_on_exec(listener->acceptor.native_handle());
  if (!ec) listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener->acceptor.bind(loopback, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(fmt::format("无法监听 127.0.0.1:{}。\n{}", requested, ec.message()));
  const auto bound = listener->acceptor.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
    co_return std::unexpected(fmt::format("无法读取监听地址。\n{}", ec.message()));
  }
  auto shared = std::make_shared<ServerShared>();
  shared->token = *token;
  drop_at_runtime_stop();
  asio::co_spawn(listener->acceptor.get_executor(), serve(listener, shared), asio::detached);
  spdlog::info("[voice-api] 监听 http://127.0.0.1:{}", bound.port());
  s.server = RunningServer{std::move(*token), bound.port(), listener, shared};
  publish(s);
  co_return status_of(s.server);
}

asio::awaitable<VoiceApiStatus> stop_server() {
  auto& s = slot();
  auto locking = s.lock.acquire();
  auto held = co_await std::move(locking);
  auto server = std::move(s.server);
  s.server.reset();
  publish(s);
  if (server) {
    server->shared->stopping.store(true);
    auto closing = close_listener(server->listener);
    co_await std::move(closing);
    spdlog::info("[voice-api] 已停止");
    crypto::wipe(server->token);
  }
  co_return VoiceApiStatus{};
}

asio::awaitable<VoiceApiStatus> status() {
  auto& s = slot();
  auto locking = s.lock.acquire();
  auto held = co_await std::move(locking);
  co_return status_of(s.server);
}

VoiceApiStatus published_status() {
  auto& s = slot();
  std::lock_guard guard(s.published_mutex);
  return s.published;
}

}  // namespace larkspan::voice::voice_api
