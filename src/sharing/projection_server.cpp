#include "sharing/projection_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/runtime/listener_budget.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_text.hpp"

namespace larkspan::sharing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string uuid_text() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

/// Equal length and every byte visited, whatever the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

boost::json::object item(std::string_view id, std::string_view status, std::optional<std::string_view> text) {
  boost::json::array content;
  if (text) {
    content.push_back(
        boost::json::object{{"type", "output_text"}, {"text", *text}, {"annotations", boost::json::array{}}});
  }
  return boost::json::object{
      {"id", id}, {"type", "message"}, {"role", "assistant"}, {"status", status}, {"content", content}};
}

boost::json::object response(std::string_view id, std::string_view status, std::string_view model,
                             boost::json::array output) {
  boost::json::object usage{{"input_tokens", 0},
                            {"output_tokens", 0},
                            {"total_tokens", 0},
                            {"input_tokens_details", boost::json::object{{"cached_tokens", 0}}},
                            {"output_tokens_details", boost::json::object{{"reasoning_tokens", 0}}}};
  return boost::json::object{{"id", id},       {"object", "response"}, {"status", status},
                             {"model", model}, {"output", output},     {"usage", usage}};
}

http::status status_of(unsigned code) { return static_cast<http::status>(code); }

using Reply = http::response<http::string_body>;

Reply empty_reply(unsigned code, unsigned version) {
  Reply reply{status_of(code), version};
  reply.content_length(0);
  return reply;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ProjectionServerState> state);

/// One connection that holds a place among the host's open connections until it ends.
asio::awaitable<void> serve_counted(tcp::socket socket, std::shared_ptr<ProjectionServerState> state,
                                    runtime::ConnectionCount::Place /*counted*/) {
  auto serving = serve_connection(std::move(socket), std::move(state));
  co_await std::move(serving);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ProjectionServerState> state) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    stream.expires_after(std::chrono::seconds(60));
    auto reading_head = http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [head_error, head_bytes] = co_await std::move(reading_head);
    (void)head_bytes;
    if (head_error) co_return;
    const auto& request = parser.get();
    Reply reply;
    bool accepted = false;
    if (request.find(http::field::upgrade) != request.end()) {
      reply = empty_reply(426, request.version());
    } else {
      const auto authorization = request.find(http::field::authorization);
      const bool authorized = authorization != request.end() &&
                              same_secret(std::string_view(authorization->value()), "Bearer " + state->token);
      bool pending = false;
      if (request.target() == "/responses" && authorized && request.method() == http::verb::post &&
          request.find(http::field::origin) == request.end()) {
        std::lock_guard lock(state->mutex);
        pending = state->pending_answer.has_value();
      }
      bool expected = false;
      accepted = pending && state->claimed.compare_exchange_strong(expected, true);
      if (!accepted) reply = empty_reply(404, request.version());
    }
    // The body is counted frame by frame and dropped.
    std::size_t total = 0;
    bool too_large = false;
    bool failed = false;
    char scratch[16384];
    while (!parser.is_done()) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof(scratch);
      auto reading_body = http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      auto [read_error, read_bytes] = co_await std::move(reading_body);
      (void)read_bytes;
      total += sizeof(scratch) - parser.get().body().size;
      if (read_error && read_error != http::error::need_buffer) {
        failed = true;
        break;
      }
      if (total > kProjectionBodyLimit) {
        too_large = true;
        break;
      }
    }
    if (accepted) {
      if (too_large) {
        reply = empty_reply(413, request.version());
      } else if (failed) {
        reply = empty_reply(400, request.version());
      } else {
        std::string text;
        {
          std::lock_guard lock(state->mutex);
          text = state->pending_answer.value_or("");
        }
        reply = Reply{http::status::ok, request.version()};
        reply.set(http::field::content_type, "text/event-stream");
        reply.set(http::field::cache_control, "no-store");
        reply.body() = completed_stream(text, state->model);
        reply.prepare_payload();
      }
    }
    const bool keep = !too_large && !failed && request.keep_alive();
    reply.keep_alive(keep);
    auto writing = http::async_write(stream, reply, asio::as_tuple(asio::use_awaitable));
    auto [write_error, written] = co_await std::move(writing);
    (void)written;
    if (write_error || !keep) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
  }
}

}  // namespace

struct ProviderServer::Listener {
  explicit Listener(asio::any_io_executor executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
};

std::string new_token() {
  std::string token;
  for (int i = 0; i < 2; ++i) {
    for (char c : uuid_text()) {
      if (c != '-') token.push_back(c);
    }
  }
  return token;
}

std::string completed_stream(std::string_view text, std::string_view model) {
  const std::string response_id = "resp_" + uuid_text();
  const std::string item_id = "msg_" + uuid_text();
  const auto done_item = item(item_id, "completed", text);
  boost::json::object empty_part{
      {"type", "output_text"}, {"text", ""}, {"annotations", boost::json::array{}}};
  // Numbered from 0 as the Responses stream format numbers its events.
  std::vector<boost::json::object> events;
  events.push_back({{"type", "response.created"},
                    {"sequence_number", 0},
                    {"response", response(response_id, "in_progress", model, {})}});
  events.push_back({{"type", "response.output_item.added"},
                    {"sequence_number", 1},
                    {"output_index", 0},
                    {"item", item(item_id, "in_progress", std::nullopt)}});
  events.push_back({{"type", "response.content_part.added"},
                    {"sequence_number", 2},
                    {"output_index", 0},
                    {"item_id", item_id},
                    {"content_index", 0},
                    {"part", empty_part}});
  events.push_back({{"type", "response.output_text.delta"},
                    {"sequence_number", 3},
                    {"output_index", 0},
                    {"item_id", item_id},
                    {"content_index", 0},
                    {"delta", text}});
  events.push_back({{"type", "response.output_text.done"},
                    {"sequence_number", 4},
                    {"output_index", 0},
                    {"item_id", item_id},
                    {"content_index", 0},
                    {"text", text}});
  events.push_back({{"type", "response.output_item.done"},
                    {"sequence_number", 5},
                    {"output_index", 0},
                    {"item", done_item}});
  events.push_back({{"type", "response.completed"},
                    {"sequence_number", 6},
                    {"response", response(response_id, "completed", model, boost::json::array{done_item})}});
  std::string body;
  for (const auto& event : events) {
    body += fmt::format("event: {}\ndata: {}\n\n", std::string_view(event.at("type").as_string()),
                        json_text::compact(event));
  }
  return body;
}

ProviderServer::~ProviderServer() { stop(); }

SharingResult<std::unique_ptr<ProviderServer>> ProviderServer::start(
    std::shared_ptr<ProjectionServerState> state) {
  auto listener = std::make_shared<Listener>(asio::make_strand(runtime::io()));
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener->acceptor.open(loopback.protocol(), ec);
  if (!ec) runtime::close_on_exec(listener->acceptor.native_handle());
  if (!ec) listener->acceptor.bind(loopback, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = listener->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(error("Native projection transport could not start"));
  auto accept_loop = [](std::shared_ptr<Listener> owner,
                        std::shared_ptr<ProjectionServerState> shared) -> asio::awaitable<void> {
    runtime::ConnectionCount connections(runtime::connection_cap(runtime::Listener::SharingHost));
    asio::steady_timer pause(owner->acceptor.get_executor());
    while (true) {
      auto accepting =
          owner->acceptor.async_accept(asio::make_strand(runtime::io()), asio::as_tuple(asio::use_awaitable));
      auto [accept_error, socket] = co_await std::move(accepting);
      if (accept_error == asio::error::operation_aborted || !owner->acceptor.is_open()) co_return;
      if (accept_error) {
        // Out of descriptors (or a client gone before its accept): refuse and go on.
        if (runtime::out_of_descriptors(accept_error) &&
            runtime::refuse_waiting_connection(owner->acceptor.native_handle(), "sharing host") ==
                runtime::Refusal::Refused) {
          continue;
        }
        pause.expires_after(std::chrono::milliseconds(100));
        auto waiting = pause.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(waiting);
        runtime::keep_descriptor_reserve();
        continue;
      }
      auto place = connections.try_take();
      if (!place) continue;  // over the cap: the socket closes here
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve_counted(std::move(socket), shared, std::move(*place)), asio::detached);
    }
  };
  asio::co_spawn(listener->acceptor.get_executor(), accept_loop(listener, std::move(state)), asio::detached);
  return std::unique_ptr<ProviderServer>(new ProviderServer(listener, bound.port()));
}

std::string ProviderServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void ProviderServer::stop() {
  if (!listener_) return;
  auto listener = std::move(listener_);
  asio::post(listener->acceptor.get_executor(), [listener] {
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
  });
}

}  // namespace larkspan::sharing
