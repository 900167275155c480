#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

namespace larkspan::testing {
namespace {

struct UrlParts {
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  if (url.starts_with("http://")) url.remove_prefix(7);
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  parts.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  parts.host = std::string(authority.substr(0, colon));
  parts.port = colon == std::string_view::npos
                   ? 80
                   : static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(colon + 1))));
  return parts;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

RawAnswer raw_post(std::string_view url, std::string_view body, std::size_t keep, bool leave_after_head,
                   std::chrono::seconds limit) {
  RawAnswer answer;
  const UrlParts parts = split_url(url);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(parts.port);
  ::inet_pton(AF_INET, parts.host == "localhost" ? "127.0.0.1" : parts.host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  answer.connected = true;
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      parts.path, parts.host, parts.port, body.size());
  if (!write_all(fd, request) || !write_all(fd, body)) {
    ::close(fd);
    return answer;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string buffer(64 * 1024, '\0');
  bool head_done = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    answer.bytes += got.size();
    if (!head_done) {
      answer.head.append(got);
      if (const auto end = answer.head.find("\r\n\r\n"); end != std::string::npos) {
        head_done = true;
        answer.tail = answer.head.substr(end + 4);
        answer.head.resize(end + 4);
        if (leave_after_head) break;
      }
      continue;
    }
    answer.tail.append(got);
    if (answer.tail.size() > 2 * keep) answer.tail.erase(0, answer.tail.size() - keep);
  }
  if (answer.tail.size() > keep) answer.tail.erase(0, answer.tail.size() - keep);
  ::close(fd);
  return answer;
}

std::string without_chunk_framing(std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    const auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) break;
    const auto size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    if (size == 0) break;
    out += raw.substr(eol + 2, size);
    raw.remove_prefix(std::min(raw.size(), eol + 2 + size + 2));
  }
  return out;
}

RawReply raw_exchange(std::uint16_t port, std::string_view request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string raw;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(raw), ec);
  RawReply reply;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  reply.head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  std::string lower_head = reply.head;
  std::transform(lower_head.begin(), lower_head.end(), lower_head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower_head.find("transfer-encoding: chunked") != std::string::npos)
    reply.body = without_chunk_framing(reply.body);
  return reply;
}

namespace {

/// The kernel's TCP_INFO goes on past the part glibc declares; its layout up to the count of
/// segments with data received.
struct TcpInfo {
  ::tcp_info base;
  std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
  std::uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in;
};

}  // namespace

std::uint32_t data_segments_received(int fd) {
  TcpInfo info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof info) return 0;
  return info.data_segs_in;
}

}  // namespace larkspan::testing
