#include "net/egress/websocket_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "net/egress/line_words.hpp"
#include "net/egress/stream_adapter.hpp"

namespace larkspan::net::egress {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMessageChunk = 16384;
constexpr int kPipeBuffer = 65536;

using Pipe = asio::local::stream_protocol::socket;

asio::awaitable<void> pipe_to_websocket(Pipe& pipe, WebSocket& ws) {
  std::vector<char> buffer(kMessageChunk);
  ws.binary(true);
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kTuple);
    if (n > 0) {
      auto [wec, written] = co_await ws.async_write(asio::buffer(buffer.data(), n), kTuple);
      if (wec) co_return;
    }
    if (ec) {
      co_await ws.async_close(websocket::close_reason(), kTuple);
      co_return;
    }
  }
}

asio::awaitable<void> websocket_to_pipe(Pipe& pipe, WebSocket& ws) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    auto [wec, written] = co_await asio::async_write(pipe, buffer.data(), kTuple);
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> pump_websocket(WebSocket ws, Pipe pipe) {
  co_await (pipe_to_websocket(pipe, ws) || websocket_to_pipe(pipe, ws));
  boost::system::error_code ignored;
  pipe.close(ignored);
  ws.next_layer().close();
}

}  // namespace

BoxedStream websocket_byte_stream(WebSocket websocket) {
  auto executor = websocket.get_executor();
  Pipe caller(executor);
  Pipe pump_end(executor);
  asio::local::connect_pair(caller, pump_end);
  const asio::socket_base::send_buffer_size size(kPipeBuffer);
  const asio::socket_base::receive_buffer_size rsize(kPipeBuffer);
  boost::system::error_code ignored;
  caller.set_option(size, ignored);
  caller.set_option(rsize, ignored);
  pump_end.set_option(size, ignored);
  pump_end.set_option(rsize, ignored);
  // The pump's two directions run on one strand.
  asio::co_spawn(asio::make_strand(executor), pump_websocket(std::move(websocket), std::move(pump_end)),
                 asio::detached);
  return detail::box(std::move(caller));
}

}  // namespace larkspan::net::egress
