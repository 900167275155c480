#include "net/egress/proxy_hop.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <vector>

#include "base/support/text.hpp"
#include "net/egress/line_words.hpp"
#include "net/egress/stream_adapter.hpp"

namespace larkspan::net::egress {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using HopResult = AppResult<TargetConnection>;

std::string io_text(const error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

// A decimal 0..65535 with at most one leading "+".
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

asio::awaitable<HopResult> http_connect(BoxedStream stream, const UpstreamProxy& proxy,
                                        const std::string& host, std::uint16_t port) {
  const std::string authority = format_authority(host, port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (proxy.credentials) {
    request += fmt::format("Proxy-Authorization: Basic {}\r\n",
                           basic_credentials(proxy.credentials->first, proxy.credentials->second));
  }
  request += "Proxy-Connection: keep-alive\r\n\r\n";
  if (auto ec = co_await write_all(stream, request))
    co_return fail(AppError::msg(fmt::format("发送 CONNECT 到服务端失败。\n{}", io_text(ec))));
  auto head = co_await read_request_head(stream);
  if (!head) co_return fail(std::move(head.error()));
  const std::string line =
      first_line(text::lossy_utf8(std::string_view(head->bytes).substr(0, head->length)));
  auto tokens = split_whitespace(line);
  std::optional<std::uint16_t> status;
  if (tokens.size() >= 2) status = parse_port_text(tokens[1]);
  if (!status) co_return fail(AppError::msg(fmt::format("服务端代理响应无法读取: {}", line)));
  if (*status < 200 || *status > 299)
    co_return fail(AppError::msg(fmt::format("服务端代理拒绝 CONNECT: {}", line)));
  co_return TargetConnection{std::move(stream), head->bytes.substr(head->length)};
}

std::string hex_byte(unsigned char b) { return fmt::format("0x{:02x}", b); }

std::string_view socks_reason(unsigned char code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

asio::awaitable<error_code> read_exact(BoxedStream& stream, unsigned char* data, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(stream, asio::buffer(data, n), kTuple);
  co_return ec;
}

asio::awaitable<error_code> write_bytes(BoxedStream& stream, const std::vector<unsigned char>& bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  co_return ec;
}

asio::awaitable<HopResult> socks5_connect(BoxedStream stream, const UpstreamProxy& proxy,
                                          const std::string& host, std::uint16_t port) {
  std::vector<unsigned char> greeting =
      proxy.credentials ? std::vector<unsigned char>{5, 2, 0, 2} : std::vector<unsigned char>{5, 1, 0};
  if (auto ec = co_await write_bytes(stream, greeting))
    co_return fail(AppError::msg(fmt::format("发送 SOCKS5 问候失败。\n{}", io_text(ec))));
  unsigned char choice[2];
  if (auto ec = co_await read_exact(stream, choice, 2))
    co_return fail(AppError::msg(fmt::format("读取 SOCKS5 方法失败。\n{}", io_text(ec))));
  if (choice[0] != 5)
    co_return fail(AppError::msg(fmt::format("服务端不是 SOCKS5 代理（版本 {}）", choice[0])));
  switch (choice[1]) {
    case 0xFF:
      co_return fail(AppError::msg("SOCKS5 代理拒绝了所有认证方式"));
    case 0x00:
      break;
    case 0x02: {
      if (!proxy.credentials)
        co_return fail(AppError::msg("SOCKS5 代理需要账号密码。\n请在代理地址中填写。"));
      const auto& [user, password] = *proxy.credentials;
      if (user.size() > 255 || password.size() > 255)
        co_return fail(AppError::msg("SOCKS5 账号或密码超过 255 字节"));
      std::vector<unsigned char> auth{1, static_cast<unsigned char>(user.size())};
      auth.insert(auth.end(), user.begin(), user.end());
      auth.push_back(static_cast<unsigned char>(password.size()));
      auth.insert(auth.end(), password.begin(), password.end());
      if (auto ec = co_await write_bytes(stream, auth))
        co_return fail(AppError::msg(fmt::format("发送 SOCKS5 认证失败。\n{}", io_text(ec))));
      unsigned char reply[2];
      if (auto ec = co_await read_exact(stream, reply, 2))
        co_return fail(AppError::msg(fmt::format("读取 SOCKS5 认证结果失败。\n{}", io_text(ec))));
      if (reply[1] != 0) co_return fail(AppError::msg("SOCKS5 代理拒绝了账号密码"));
      break;
    }
    default:
      co_return fail(
          AppError::msg(fmt::format("SOCKS5 代理选择的验证方式不支持。\n方式：{}", hex_byte(choice[1]))));
  }
  std::vector<unsigned char> request{5, 1, 0};
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec && address.is_v4()) {
    request.push_back(1);
    auto bytes = address.to_v4().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else if (!ec && address.is_v6()) {
    request.push_back(4);
    auto bytes = address.to_v6().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    if (host.size() > 255) co_return fail(AppError::msg("目标域名超过 255 字节"));
    request.push_back(3);
    request.push_back(static_cast<unsigned char>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  }
  request.push_back(static_cast<unsigned char>(port >> 8));
  request.push_back(static_cast<unsigned char>(port & 0xFF));
  if (auto wec = co_await write_bytes(stream, request))
    co_return fail(AppError::msg(fmt::format("发送 SOCKS5 CONNECT 失败。\n{}", io_text(wec))));
  unsigned char head[4];
  if (auto rec = co_await read_exact(stream, head, 4))
    co_return fail(AppError::msg(fmt::format("读取 SOCKS5 CONNECT 结果失败。\n{}", io_text(rec))));
  if (head[1] != 0)
    co_return fail(
        AppError::msg(fmt::format("SOCKS5 代理拒绝连接 {}:{}: {}", host, port, socks_reason(head[1]))));
  std::size_t rest = 0;
  if (head[3] == 1) {
    rest = 6;
  } else if (head[3] == 4) {
    rest = 18;
  } else if (head[3] == 3) {
    unsigned char len = 0;
    if (auto rec = co_await read_exact(stream, &len, 1))
      co_return fail(AppError::msg(fmt::format("读取 SOCKS5 绑定地址失败。\n{}", io_text(rec))));
    rest = static_cast<std::size_t>(len) + 2;
  } else {
    co_return fail(AppError::msg(fmt::format("SOCKS5 绑定地址类型未知 {}", hex_byte(head[3]))));
  }
  std::vector<unsigned char> bound(rest);
  if (auto rec = co_await read_exact(stream, bound.data(), rest))
    co_return fail(AppError::msg(fmt::format("读取 SOCKS5 绑定地址失败。\n{}", io_text(rec))));
  co_return TargetConnection{std::move(stream), {}};
}

asio::awaitable<HopResult> run_hop(BoxedStream stream, const UpstreamProxy& proxy, std::string host,
                                   std::uint16_t port) {
  if (proxy.scheme == "http") co_return co_await http_connect(std::move(stream), proxy, host, port);
  if (proxy.scheme == "https") {
    if (!valid_server_name(proxy.host))
      co_return fail(AppError::msg(fmt::format("非法代理 SNI {}: invalid dns name", proxy.host)));
    auto tls = co_await tls_connect(std::move(stream), proxy.host);
    if (!tls)
      co_return fail(AppError::msg(fmt::format("与服务端代理 TLS 握手失败。\n{}", tls.error().display())));
    co_return co_await http_connect(std::move(*tls), proxy, host, port);
  }
  if (proxy.scheme == "socks5" || proxy.scheme == "socks5h")
    co_return co_await socks5_connect(std::move(stream), proxy, host, port);
  co_return fail(AppError::msg(fmt::format("不支持的服务端代理协议 {}", proxy.scheme)));
}

}  // namespace

asio::awaitable<AppResult<BoxedStream>> tls_connect(BoxedStream stream, const std::string& host) {
  if (!valid_server_name(host)) co_return fail(AppError::msg("invalid dns name"));
  asio::ssl::stream<BoxedStream> tls(std::move(stream), tls_client_config());
  // A host name, not an address literal, goes into the server name indication.
  error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  if (not_an_address) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) co_return fail(AppError::msg(hec.message()));
  co_return detail::box(std::move(tls));
}

asio::awaitable<HopResult> connect_via_client_proxy(asio::ip::tcp::socket connection,
                                                    const UpstreamProxy& proxy, std::string host,
                                                    std::uint16_t port) {
  auto boxed = box_tcp(std::move(connection));
  co_return co_await run_hop(std::move(boxed), proxy, std::move(host), port);
}

asio::awaitable<HopResult> connect_via_upstream_proxy(BoxedStream connection, const UpstreamProxy& proxy,
                                                      std::string host, std::uint16_t port) {
  co_return co_await run_hop(std::move(connection), proxy, std::move(host), port);
}

}  // namespace larkspan::net::egress
