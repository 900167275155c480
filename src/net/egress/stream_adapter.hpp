// Boxing of concrete Asio streams (TCP, local sockets, TLS over either) into a
// BoxedStream. Included only by the egress code's own .cpp files.
#pragma once

#include <boost/asio/ssl/stream.hpp>
#include <type_traits>

#include "net/egress/byte_stream.hpp"

namespace larkspan::net::egress::detail {

template <typename S>
void shutdown_send(S& s) {
  boost::system::error_code ignored;
  s.shutdown(boost::asio::socket_base::shutdown_send, ignored);
}
inline void shutdown_send(BoxedStream& s) { s.shutdown_write(); }
template <typename S>
void shutdown_send(boost::asio::ssl::stream<S>& s) {
  shutdown_send(s.next_layer());
}

template <typename S>
void close_stream(S& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}
inline void close_stream(BoxedStream& s) { s.close(); }
template <typename S>
void close_stream(boost::asio::ssl::stream<S>& s) {
  close_stream(s.next_layer());
}

template <typename S>
class StreamAdapter final : public ByteStream {
 public:
  explicit StreamAdapter(S stream) : stream_(std::move(stream)) {}
  boost::asio::any_io_executor executor() const override { return const_cast<S&>(stream_).get_executor(); }
  void read_some(boost::asio::mutable_buffer buffer, ReadHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void write_some(boost::asio::const_buffer buffer, ReadHandler handler) override {
    stream_.async_write_some(buffer, std::move(handler));
  }
  void shutdown_write() override { shutdown_send(stream_); }
  void close() override { close_stream(stream_); }
  boost::asio::ip::tcp::socket* plain_tcp() override {
    if constexpr (std::is_same_v<S, boost::asio::ip::tcp::socket>) {
      return &stream_;
    } else {
      return nullptr;
    }
  }

 private:
  S stream_;
};

template <typename S>
BoxedStream box(S stream) {
  return BoxedStream(std::make_unique<StreamAdapter<S>>(std::move(stream)));
}

}  // namespace larkspan::net::egress::detail
