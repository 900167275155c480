/*
 * Talks to a server over a plain loopback socket: requests are put together as text, so a test can
 * also send bytes that are not valid HTTP, and replies are parsed by Beast. Each connection has
 * one buffer that keeps bytes read beyond the end of a reply for the next read, so replies must be
 * read in the order of their requests. The two timed checks poll the socket itself and do not see
 * bytes already in that buffer. Other reads and writes block without a limit and throw on failure.
 */
#include "proxy_test_client.hpp"

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace larkspan::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using net::ip::tcp;

std::optional<std::string> TestReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The sizes are compared first, so std::equal cannot run past the end of name. With repeated
    // headers the first one is returned.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

struct TestConnection::Impl {
  net::io_context io;
  // The socket uses io, so it is declared after it and destroyed before it.
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
};

TestConnection::TestConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()), port_(port) {
  impl_->socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
TestConnection::~TestConnection() = default;

void TestConnection::write_raw(std::string_view bytes) { net::write(impl_->socket, net::buffer(bytes)); }

TestReply TestConnection::read_reply(bool head_request) {
  bhttp::response_parser<bhttp::string_body> parser;
  // Without this Beast refuses a reply body above its default limit.
  parser.body_limit(boost::none);
  // The reply to a HEAD request may declare a length but has no body; without the skip the read
  // would wait for bytes that never come.
  parser.skip(head_request);
  bhttp::read(impl_->socket, impl_->buffer, parser);
  const auto& res = parser.get();
  TestReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = res.body();
  reply.keep_alive = res.keep_alive();
  return reply;
}

int TestConnection::read_reply_head_status() {
  bhttp::response_parser<bhttp::empty_body> parser;
  bhttp::read_header(impl_->socket, impl_->buffer, parser);
  return static_cast<int>(parser.get().result_int());
}

TestReply TestConnection::send(const TestRequest& request) {
  std::string raw = request.method + " " + request.target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [n, v] : request.headers) {
    if (n.size() == 4 && std::tolower(static_cast<unsigned char>(n[0])) == 'h' &&
        std::tolower(static_cast<unsigned char>(n[1])) == 'o') {
      has_host = true;
    }
    raw += n + ": " + v + "\r\n";
  }
  // A Host given by the test, even an empty one, goes out alone, so the server sees exactly that
  // value.
  if (!has_host) raw += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // A POST without a body still declares a length of 0, while a GET without one declares nothing.
  if (request.send_content_length && (!request.body.empty() || request.method == "POST")) {
    raw += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  raw += "\r\n";
  raw += request.body;
  write_raw(raw);
  return read_reply(request.method == "HEAD");
}

bool TestConnection::closed_by_server(std::chrono::milliseconds wait) {
  // Whatever the server still sends before it closes (the rest of a stream) is read and dropped.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Computed again on each round, so a server that keeps sending cannot stretch the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{impl_->socket.native_handle(), POLLIN, 0};
    // A negative timeout would make poll wait forever, so a time already past becomes 0.
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
    char bytes[4096];
    boost::system::error_code ec;
    const auto n = impl_->socket.read_some(net::buffer(bytes), ec);
    if (n == 0 || ec) return true;
  }
}

bool TestConnection::answered_within(std::chrono::milliseconds wait) {
  pollfd p{impl_->socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

TestReply send_once(std::uint16_t port, const TestRequest& request) {
  TestConnection c(port);
  return c.send(request);
}

}  // namespace larkspan::testing
