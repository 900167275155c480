// A byte stream of any kind (plain TCP, TLS, a proxy tunnel, a WebSocket bridge)
// behind one boxed type that Asio, Asio SSL and Beast WebSocket accept as their
// next layer. Used by every outbound path of the egress code; never buffers payload.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace larkspan::net::egress {

using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

/// One connected stream. Implementations wrap an Asio stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  virtual void read_some(boost::asio::mutable_buffer buffer, ReadHandler handler) = 0;
  virtual void write_some(boost::asio::const_buffer buffer, ReadHandler handler) = 0;
  /// Ends the write direction (TCP half-close; TLS and tunnels close their sending side).
  virtual void shutdown_write() = 0;
  /// Closes the stream at once; pending operations end with an error.
  virtual void close() = 0;
  /// The TCP socket itself when the stream is plain TCP (no TLS, no framing), else null.
  virtual boost::asio::ip::tcp::socket* plain_tcp() { return nullptr; }
};

/// Owning handle of a ByteStream, usable as an Asio AsyncReadStream/AsyncWriteStream.
class BoxedStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = BoxedStream;

  BoxedStream() = default;
  explicit BoxedStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

  executor_type get_executor() const { return inner_->executor(); }
  bool valid() const { return inner_ != nullptr; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  void shutdown_write() {
    if (inner_) inner_->shutdown_write();
  }
  void close() {
    if (inner_) inner_->close();
  }
  boost::asio::ip::tcp::socket* plain_tcp() { return inner_ ? inner_->plain_tcp() : nullptr; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first = first_buffer<boost::asio::mutable_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, first](auto handler) { inner_->read_some(first, std::move(handler)); }, token);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    boost::asio::const_buffer first = first_buffer<boost::asio::const_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, first](auto handler) { inner_->write_some(first, std::move(handler)); }, token);
  }

 private:
  template <typename Out, typename Buffers>
  static Out first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Out b(*it);
      if (b.size() > 0) return b;
    }
    return Out();
  }

  std::unique_ptr<ByteStream> inner_;
};

/// Beast WebSocket close support for a boxed stream: the write side is shut down and the stream closed.
void teardown(boost::beast::role_type role, BoxedStream& stream, boost::system::error_code& ec);
template <typename Handler>
void async_teardown(boost::beast::role_type role, BoxedStream& stream, Handler&& handler) {
  boost::system::error_code ec;
  teardown(role, stream, ec);
  boost::asio::post(stream.get_executor(), [h = std::forward<Handler>(handler), ec]() mutable { h(ec); });
}

/// Beast's close of a timed-out stream.
inline void beast_close_socket(BoxedStream& stream) { stream.close(); }

/// Boxes a plain TCP socket.
BoxedStream box_tcp(boost::asio::ip::tcp::socket socket);

/// A target connection: the stream and the bytes an upstream sent after its handshake.
struct TargetConnection {
  BoxedStream stream;
  std::string leftover;
};

/// Bytes moved by a finished relay, and the first error that ended it (none: both sides finished).
struct RelayResult {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  boost::system::error_code error;
};

/// Copies bytes both ways until both sides have finished; end of stream on one side
/// shuts down the write direction of the other. `idle_limit` (zero: none) ends the
/// relay when no byte moved in either direction for that long.
boost::asio::awaitable<RelayResult> relay(BoxedStream& client, BoxedStream& target,
                                          std::chrono::steady_clock::duration idle_limit);

/// Writes every byte or fails with the write's error.
boost::asio::awaitable<boost::system::error_code> write_all(BoxedStream& stream, std::string_view bytes);

}  // namespace larkspan::net::egress
