/*
 * Runs a small HTTP server: an accept loop starts one coroutine for each admitted connection,
 * which reads requests, hands them to serve_capture and writes back the reply. Parsed bodies land
 * in a store with its own mutex, from which take_captured removes them. A separate shared state,
 * with a second mutex, links the server object to the accept loop, and closing the listener and
 * sockets is how the destructor makes the coroutines end.
 */
#include "skills/capture.hpp"

#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <list>

#include "base/runtime/listener_budget.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"

namespace larkspan::skills::capture {
namespace capture_detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

boost::json::object message_item() {
  return boost::json::object{
      {"type", "message"},
      {"id", "msg_skills_scan"},
      {"role", "assistant"},
      {"status", "completed"},
      {"content", boost::json::array{boost::json::object{
                      {"type", "output_text"}, {"text", "ok"}, {"annotations", boost::json::array{}}}}}};
}

// Serialised JSON escapes line breaks inside strings, so one data line holds the whole event. The
// blank line at the end is what completes the event for a reader of the stream.
void append_event(std::string& out, std::string_view type, const boost::json::object& event) {
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += boost::json::serialize(event);
  out += "\n\n";
}

// Matches only the bare name, in either case; a list such as "gzip, zstd" is not four bytes long,
// so its body is left undecoded.
bool is_zstd(std::optional<std::string_view> encoding) {
  if (!encoding || encoding->size() != 4) return false;
  for (char c : *encoding) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return text::ascii_iequals(*encoding, "zstd");
}

/// The decompressed body, empty when it does not decompress or is over 64 MiB.
std::string unzstd(std::string_view input) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!context) return {};
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  while (true) {
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    const std::size_t left = ZSTD_decompressStream(context.get(), &buffer, &in);
    if (ZSTD_isError(left)) return {};
    out.append(chunk.data(), buffer.pos);
    // Checked as the output grows, so a small input that expands hugely is given up at most one
    // chunk past the limit.
    if (out.size() > kMaxBodyBytes) return {};
    // Zero means that a frame is finished. With input left over the loop goes on to the next
    // frame, so concatenated frames come out as one text.
    if (left == 0 && in.pos == in.size) return out;
    // The input is used up, no output came and the frame is still open: it was cut short, and
    // another round would change nothing.
    if (buffer.pos == 0 && in.pos == in.size) return {};
  }
}

}  // namespace
}  // namespace capture_detail

using namespace capture_detail;

// The sequence numbers 0 to 2 follow the order of appending, and the first and last event carry
// the same response id. The finished item is repeated in the last event's output, from the same
// helper.
std::string fixed_events() {
  std::string out;
  append_event(out, "response.created",
               boost::json::object{{"type", "response.created"},
                                   {"sequence_number", 0},
                                   {"response", boost::json::object{{"id", "resp_skills_scan"},
                                                                    {"status", "in_progress"},
                                                                    {"output", boost::json::array{}}}}});
  append_event(out, "response.output_item.done",
               boost::json::object{{"type", "response.output_item.done"},
                                   {"sequence_number", 1},
                                   {"output_index", 0},
                                   {"item", message_item()}});
  append_event(out, "response.completed",
               boost::json::object{
                   {"type", "response.completed"},
                   {"sequence_number", 2},
                   {"response", boost::json::object{{"id", "resp_skills_scan"},
                                                    {"object", "response"},
                                                    {"status", "completed"},
                                                    {"model", "skills-scan"},
                                                    {"output", boost::json::array{message_item()}},
                                                    {"usage", boost::json::object{{"input_tokens", 0},
                                                                                  {"output_tokens", 0},
                                                                                  {"total_tokens", 0}}}}}});
  return out;
}

CaptureReply serve_capture(std::string_view method, std::string_view target,
                           std::optional<std::string_view> content_encoding, std::string_view body,
                           CaptureStore& store) {
  // The query is dropped before the suffix test, so /v1/responses?x=1 counts as /v1/responses.
  // Without a question mark, find gives npos and the whole target is kept.
  const std::string_view path = target.substr(0, target.find('?'));
  if (method != "POST" || !path.ends_with("/responses"))
    return CaptureReply{404, "text/plain", std::string(kRefusal)};
  std::string decoded;
  std::string_view json = body;
  if (is_zstd(content_encoding)) {
    decoded = unzstd(body);
    json = decoded;
  }
  boost::system::error_code ec;
  auto value = json_read::parse(json, ec);
  // A body that fails to decompress arrives here as empty text, does not parse and is not
  // recorded, yet the client still gets the normal stream. Once the store is full the earlier
  // entries stay and the new one is dropped.
  if (!ec) {
    std::lock_guard lock(store.mutex);
    if (store.entries.size() < kMaxCaptured) store.entries.push_back(std::move(value));
  }
  return CaptureReply{200, "text/event-stream", fixed_events()};
}

std::vector<boost::json::value> take_captured(CaptureStore& store) {
  std::lock_guard lock(store.mutex);
  return std::exchange(store.entries, {});
}

// Held jointly by the server and the accept loop. The mutex guards stopped and sockets; the list
// has weak pointers, so a finished connection's socket is freed even while it is still listed.
struct CaptureServer::Shared {
  explicit Shared(tcp::acceptor a) : acceptor(std::move(a)) {}
  std::mutex mutex;
  bool stopped = false;
  tcp::acceptor acceptor;
  std::list<std::weak_ptr<tcp::socket>> sockets;
};

namespace capture_detail {
namespace {

asio::awaitable<void> serve_connection(std::shared_ptr<tcp::socket> socket,
                                       std::shared_ptr<CaptureStore> store) {
  // Kept across requests: bytes read past the end of one request belong to the next one on the
  // same connection.
  boost::beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    parser.header_limit(1024 * 1024);
    boost::system::error_code ec;
    auto read = http::async_read(*socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(read);
    const bool too_large = ec == http::error::body_limit;
    if (ec && !too_large) co_return;
    auto& request = parser.get();
    std::optional<std::string_view> encoding;
    if (auto it = request.find(http::field::content_encoding); it != request.end()) encoding = it->value();
    // An oversized body is not recorded: it gets the answer without its content, then the connection closes.
    CaptureReply reply =
        serve_capture(std::string_view(request.method_string()), std::string_view(request.target()), encoding,
                      too_large ? std::string_view("") : std::string_view(request.body()), *store);
    http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
    response.set(http::field::content_type, reply.content_type);
    response.body() = std::move(reply.body);
    // After an oversized body the unread rest is still on the connection and would be taken for
    // the next request, so it cannot be kept alive.
    response.keep_alive(!too_large && request.keep_alive());
    response.prepare_payload();
    auto write = http::async_write(*socket, response, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(write);
    if (ec || too_large || !response.keep_alive()) {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<CaptureServer::Shared> shared,
                                  std::shared_ptr<CaptureStore> store) {
  const std::size_t cap = runtime::connection_cap(runtime::Listener::SkillsCapture);
  asio::steady_timer pause(shared->acceptor.get_executor());
  while (true) {
    boost::system::error_code ec;
    auto accept = shared->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    tcp::socket accepted = co_await std::move(accept);
    if (ec && runtime::out_of_descriptors(ec) && shared->acceptor.is_open()) {
      // Out of descriptors: the waiting client is refused and the listener goes on.
      if (runtime::refuse_waiting_connection(shared->acceptor.native_handle(), "skills capture") ==
          runtime::Refusal::Refused)
        continue;
      // The waiting client could not be refused either, so the loop pauses; retrying at once would
      // spin on the same error.
      pause.expires_after(std::chrono::milliseconds(100));
      auto waiting = pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(waiting);
      runtime::keep_descriptor_reserve();
      continue;
    }
    if (ec) co_return;  // stopped, or the listener failed: the task ends silently
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    {
      std::lock_guard lock(shared->mutex);
      // A connection accepted while the server stops is missing from the destructor's list, so it
      // is dropped here. Testing the flag and adding the socket under one lock means that either
      // this loop sees the stop or the destructor sees the socket.
      if (shared->stopped) co_return;
      // Finished connections are removed before counting, or they would use up the cap.
      shared->sockets.remove_if([](const auto& weak) { return weak.expired(); });
      if (shared->sockets.size() >= cap) continue;  // over the cap: the socket closes here
      shared->sockets.push_back(socket);
    }
    asio::co_spawn(socket->get_executor(), serve_connection(socket, store), asio::detached);
  }
}

}  // namespace
}  // namespace capture_detail

std::expected<std::unique_ptr<CaptureServer>, std::string> CaptureServer::start() {
  boost::system::error_code ec;
  // One strand for the listener and every connection: stopping touches them from any thread.
  tcp::acceptor acceptor(asio::make_strand(runtime::executor()));
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) runtime::close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  std::unique_ptr<CaptureServer> server(new CaptureServer());
  // Binding to port 0 lets the system choose, so the real port can be read only afterwards.
  server->port_ = acceptor.local_endpoint().port();
  server->store_ = std::make_shared<CaptureStore>();
  server->shared_ = std::make_shared<Shared>(std::move(acceptor));
  // Started last, once the store and shared state exist. The loop gets its own pointers to both,
  // so they live on if the server object goes first.
  asio::co_spawn(server->shared_->acceptor.get_executor(), accept_loop(server->shared_, server->store_),
                 asio::detached);
  return server;
}

// Does not wait for the connections to end: the closing is posted, so coroutines may still run
// briefly after this returns, until their pending operations fail.
CaptureServer::~CaptureServer() {
  auto shared = shared_;
  std::lock_guard lock(shared->mutex);
  shared->stopped = true;
  // Closing happens on the runtime, where the sockets are used.
  std::vector<std::shared_ptr<tcp::socket>> open;
  // Strong pointers keep the sockets alive until the posted closing has run.
  for (auto& weak : shared->sockets) {
    if (auto socket = weak.lock()) open.push_back(std::move(socket));
  }
  asio::post(shared->acceptor.get_executor(), [shared, open = std::move(open)] {
    boost::system::error_code ignored;
    shared->acceptor.close(ignored);
    for (const auto& socket : open) socket->close(ignored);
  });
}

std::string CaptureServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

}  // namespace larkspan::skills::capture
