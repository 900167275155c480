#include "net/egress/upstream_proxy.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <mutex>

#include "base/support/base64.hpp"
#include "base/support/text.hpp"
#include "base/support/this_machine.hpp"
#include "base/support/url_normalize.hpp"
#include "base/support/url_port.hpp"
#include "net/egress/line_words.hpp"
#include "net/egress/proxy_hop.hpp"
#include "net/egress/stream_adapter.hpp"
#include "net/outbound_proxy/http_client.hpp"

namespace larkspan::net::egress {
namespace asio = boost::asio;
namespace urls = boost::urls;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeadChunk = 2048;
constexpr std::size_t kHeadLimit = 16385;

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "socks5h" || scheme == "socks5") return 1080;
  if (scheme == "https") return 443;
  return 80;
}

}  // namespace

std::optional<std::string> url_host_text(const urls::url_view& url) {
  if (!url.has_authority()) return std::nullopt;
  switch (url.host_type()) {
    case urls::host_type::ipv4:
      return url.host_ipv4_address().to_string();
    case urls::host_type::ipv6:
      return url.host_ipv6_address().to_string();
    case urls::host_type::name:
      if (url.encoded_host().empty()) return std::nullopt;
      return std::string(url.encoded_host());
    default:
      if (url.encoded_host().empty()) return std::nullopt;
      return std::string(url.encoded_host());
  }
}

std::string format_authority(std::string_view host, std::uint16_t port) {
  error_code ec;
  asio::ip::make_address_v6(std::string(host), ec);
  if (!ec) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool is_recursive_target(std::string_view host, std::uint16_t port, std::uint16_t shim_port) {
  auto url = url_normalize::parse("http://" + format_authority(host, port));
  if (!url || !url->has_authority() || url->encoded_host().empty()) return false;
  if (!this_machine::is_this_machine(*url)) return false;
  return (shim_port != 0 && port == shim_port) || port == net::outbound_proxy::proxy_port();
}

AppResult<UpstreamProxy> parse_upstream_proxy(std::string_view text, std::uint16_t shim_port) {
  auto url = url_normalize::parse(text);
  if (!url) return fail(AppError::msg(fmt::format("服务端代理地址无法读取。\n{}", url.error().display())));
  auto host = url_host_text(*url);
  if (!host) return fail(AppError::msg("服务端代理地址缺少主机"));
  UpstreamProxy proxy;
  proxy.scheme = std::string(url->scheme());
  proxy.host = *host;
  auto port = url_port::written_or(*url, default_port(proxy.scheme));
  if (!port) return fail(AppError::msg(fmt::format("服务端代理地址无法读取。\n{}", port.error().display())));
  proxy.port = *port;
  if (is_recursive_target(proxy.host, proxy.port, shim_port))
    return fail(AppError::msg("服务端代理指向本转发自身"));
  const bool has_user = !url->encoded_user().empty();
  const bool has_password = url->has_password() && !url->encoded_password().empty();
  if (has_user || has_password) {
    std::string user = url->encoded_user().decode();
    std::string password = url->has_password() ? url->encoded_password().decode() : std::string();
    if (!text::is_valid_utf8(user) || !text::is_valid_utf8(password)) {
      return fail(AppError::msg("代理账号密码不是合法 UTF-8。\ninvalid utf-8 sequence"));
    }
    proxy.credentials = std::make_pair(std::move(user), std::move(password));
  }
  proxy.display = net::outbound_proxy::redact_proxy_url(text);
  return proxy;
}

asio::ssl::context& tls_client_config() {
  static std::once_flag once;
  static std::unique_ptr<asio::ssl::context> context;
  std::call_once(once, [] {
    context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    error_code ignored;
    context->set_default_verify_paths(ignored);
    context->set_verify_mode(asio::ssl::verify_peer);
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(context->native_handle(), kAlpn, sizeof kAlpn);
  });
  return *context;
}

bool valid_server_name(std::string_view host) {
  error_code ec;
  asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

std::string basic_credentials(std::string_view user, std::string_view password) {
  return base64::encode(fmt::format("{}:{}", user, password));
}

asio::awaitable<AppResult<Head>> read_request_head(BoxedStream& stream) {
  Head head;
  char chunk[kHeadChunk];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk, sizeof chunk), kTuple);
    if (n > 0) {
      const std::size_t search_from = head.bytes.size() >= 3 ? head.bytes.size() - 3 : 0;
      head.bytes.append(chunk, n);
      auto pos = head.bytes.find("\r\n\r\n", search_from);
      if (pos != std::string::npos) {
        head.length = pos + 4;
        co_return head;
      }
      if (head.bytes.size() >= kHeadLimit) co_return fail(AppError::msg("请求头超出上限"));
    }
    if (ec == asio::error::eof) co_return fail(AppError::msg("连接在收到完整请求头前关闭"));
    if (ec) co_return fail(AppError::msg(fmt::format("读取请求头失败。\n{}", ec.message())));
  }
}

asio::awaitable<AppResult<TargetConnection>> connect_target(std::string host, std::uint16_t port,
                                                            std::optional<std::string> proxy_url,
                                                            std::uint16_t shim_port) {
  auto executor = co_await asio::this_coro::executor;
  if (!proxy_url) {
    asio::ip::tcp::resolver resolver(executor);
    const std::string service = std::to_string(port);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, service, kTuple);
    if (rec) co_return fail(AppError::msg(fmt::format("直连 {}:{} 失败。\n{}", host, port, rec.message())));
    asio::ip::tcp::socket socket(executor);
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
    if (cec) co_return fail(AppError::msg(fmt::format("直连 {}:{} 失败。\n{}", host, port, cec.message())));
    socket.set_option(asio::ip::tcp::no_delay(true), cec);
    co_return TargetConnection{box_tcp(std::move(socket)), {}};
  }
  auto proxy = parse_upstream_proxy(*proxy_url, shim_port);
  if (!proxy) co_return fail(std::move(proxy.error()));
  asio::ip::tcp::resolver resolver(executor);
  const std::string service = std::to_string(proxy->port);
  auto [rec, endpoints] = co_await resolver.async_resolve(proxy->host, service, kTuple);
  if (rec)
    co_return fail(AppError::msg(fmt::format("连接服务端代理 {} 失败。\n{}", proxy->display, rec.message())));
  asio::ip::tcp::socket socket(executor);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cec)
    co_return fail(AppError::msg(fmt::format("连接服务端代理 {} 失败。\n{}", proxy->display, cec.message())));
  socket.set_option(asio::ip::tcp::no_delay(true), cec);
  co_return co_await connect_via_client_proxy(std::move(socket), *proxy, std::move(host), port);
}

}  // namespace larkspan::net::egress
