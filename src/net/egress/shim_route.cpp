#include "net/egress/shim_route.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/json/parse.hpp>

#include "base/support/json_read.hpp"
#include "base/support/url_normalize.hpp"
#include "base/support/url_port.hpp"
#include "net/egress/binding.hpp"
#include "net/egress/line_words.hpp"
#include "net/egress/proxy_address.hpp"
#include "net/egress/proxy_hop.hpp"
#include "net/egress/status.hpp"
#include "net/egress/upstream_proxy.hpp"
#include "net/egress/websocket_bridge.hpp"

namespace larkspan::net::egress {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

using Connected = AppResult<TargetConnection>;

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

/// "scheme://host:port" with the scheme's default port written out; none for a port
/// past 65535.
std::optional<std::string> origin_of(const boost::urls::url& url) {
  const std::uint16_t default_port = url.scheme() == "https" || url.scheme() == "wss" ? 443 : 80;
  auto port = url_port::written_or(url, default_port);
  if (!port) return std::nullopt;
  return fmt::format("{}://{}:{}", url.scheme(), url_host_text(url).value_or(""), *port);
}

struct TunnelFailure {
  std::string code;
  std::string message;
};

asio::awaitable<std::expected<TargetConnection, TunnelFailure>> open_tunnel(const ShimRoute& route,
                                                                            const std::string& host,
                                                                            std::uint16_t port,
                                                                            std::uint16_t shim_port) {
  auto fail = [](std::string code, std::string message) {
    return std::unexpected(TunnelFailure{std::move(code), std::move(message)});
  };
  const TunnelCredentials& creds = *route.tunnel;
  auto console = url_normalize::parse(creds.sync_url);
  if (!console)
    co_return fail("not_connected", fmt::format("Console 地址无法解析: {}", console.error().display()));
  auto connection = net::egress::current_managed_connection();
  if (!connection || connection->console_origins.empty()) {
    co_return fail("not_connected", "无可用 Console 地址: no trusted console origin");
  }
  const bool service_origin = connection->is_service_url && connection->is_service_url(creds.sync_url);
  auto tls = check_console_address(creds.sync_url, connection->console_origins, service_origin);
  if (!tls) co_return fail("not_connected", tls.error().display());
  auto console_host = url_host_text(*console);
  if (!console_host) co_return fail("not_connected", "Console 地址缺少主机");
  auto console_port = url_port::written_or(*console, *tls ? 443 : 80);
  if (!console_port)
    co_return fail("not_connected", fmt::format("Console 地址无法解析: {}", console_port.error().display()));
  boost::urls::url tunnel_url = *console;
  tunnel_url.set_scheme(*tls ? "wss" : "ws");
  tunnel_url.set_encoded_path("/desktop/v1/egress/tunnel");
  tunnel_url.set_encoded_query(fmt::format("host={}&port={}", form_encode(host), port));
  tunnel_url.remove_fragment();
  const std::string tunnel_text(tunnel_url.buffer());
  std::vector<std::pair<std::string, std::string>> signature;
  if (connection->sign) signature = connection->sign("GET", tunnel_text, "");

  auto first_hop = co_await connect_target(*console_host, *console_port, route.user_proxy_url, shim_port);
  if (!first_hop) co_return fail("unreachable", first_hop.error().display());
  if (!first_hop->leftover.empty()) co_return fail("unreachable", "第一跳代理在握手后发送了多余字节");

  for (char c : creds.sync_key) {
    if (static_cast<unsigned char>(c) < 32 || c == 127)
      co_return fail("not_connected", "sync key 不能放进请求头");
  }
  for (const auto& [name, value] : signature) {
    if (name.empty() || name.find_first_of(" :\r\n\t") != std::string::npos) {
      co_return fail("not_connected", fmt::format("签名头名字非法: {}", name));
    }
    if (value.find_first_of("\r\n") != std::string::npos)
      co_return fail("not_connected", fmt::format("签名头取值非法: {}", name));
  }

  BoxedStream stream = std::move(first_hop->stream);
  if (*tls) {
    if (!valid_server_name(*console_host))
      co_return fail("tls", fmt::format("非法 Console SNI {}: invalid dns name", *console_host));
    auto session = co_await tls_connect(std::move(stream), *console_host);
    if (!session)
      co_return fail("tls", fmt::format("与 Console 的 TLS 握手失败: {}", session.error().display()));
    stream = std::move(*session);
  }
  WebSocket ws(std::move(stream));
  // The sync credential travels only inside TLS: a plain console connection carries the signature alone.
  const bool send_key = *tls;
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    if (send_key) request.set(http::field::authorization, "Bearer " + creds.sync_key);
    for (const auto& [name, value] : signature) request.set(name, value);
  }));
  websocket::response_type answer;
  const std::string authority(tunnel_url.encoded_host_and_port());
  const std::string target = fmt::format("{}?{}", std::string_view(tunnel_url.encoded_path()),
                                         std::string_view(tunnel_url.encoded_query()));
  auto [ec] = co_await ws.async_handshake(answer, authority, target, kTuple);
  if (ec) {
    if (answer.result_int() != 0 && answer.result_int() != 101) {
      auto [code, message] = tunnel_refusal_code(answer.result_int(), answer.body());
      co_return fail(std::move(code), std::move(message));
    }
    co_return fail("unreachable", fmt::format("隧道握手失败: {}", ec.message()));
  }
  co_return TargetConnection{websocket_byte_stream(std::move(ws)), {}};
}

}  // namespace

RouteResult managed_tunnel_proxy() {
  auto user = net::egress::configured_proxy_url(net::egress::EgressRoute::Openai);
  if (!user) return fail(std::move(user.error()));
  ShimRoute route;
  route.user_proxy_url = *user;
  auto binding = net::egress::current_binding();
  if (!binding) return route;
  if (binding->mode == net::egress::EgressMode::Device) {
    if (!binding->url) return fail(AppError::msg("Managed network proxy is missing"));
    route.exit_proxy_url = binding->url;
    return route;
  }
  const std::string missing = "Managed network tunnel credentials are missing. Reconnect the account.";
  auto again = net::egress::current_binding();
  if (!again || again->mode != net::egress::EgressMode::Console) return fail(AppError::msg(missing));
  auto connection = net::egress::current_managed_connection();
  if (!connection || !connection->sync || connection->sync->sync_url.empty() ||
      connection->sync->sync_key.empty()) {
    return fail(AppError::msg(missing));
  }
  route.tunnel = connection->sync;
  return route;
}

asio::awaitable<Connected> open_managed_tunnel(ShimRoute route, std::string host, std::uint16_t port,
                                               std::uint16_t shim_port) {
  if (route.tunnel) {
    auto opened = co_await open_tunnel(route, host, port, shim_port);
    if (!opened) {
      net::egress::record_tunnel_outcome(opened.error().code);
      co_return fail(AppError::msg(std::move(opened.error().message)));
    }
    net::egress::record_tunnel_outcome(std::nullopt);
    co_return std::move(*opened);
  }
  if (route.exit_proxy_url) {
    auto exit = parse_upstream_proxy(*route.exit_proxy_url, shim_port);
    if (!exit) co_return fail(std::move(exit.error()));
    if (exit->scheme != "http" && exit->scheme != "https") {
      co_return fail(
          AppError::msg(fmt::format("指定出口只能是 http 或 https 代理，不支持 {}", exit->scheme)));
    }
    auto first = co_await connect_target(exit->host, exit->port, route.user_proxy_url, shim_port);
    if (!first) co_return fail(std::move(first.error()));
    if (!first->leftover.empty()) co_return fail(AppError::msg("第一跳代理在握手后发送了多余字节"));
    co_return co_await connect_via_upstream_proxy(std::move(first->stream), *exit, std::move(host), port);
  }
  co_return co_await connect_target(std::move(host), port, route.user_proxy_url, shim_port);
}

AppResult<bool> check_console_address(const std::string& console_url, const std::vector<std::string>& trusted,
                                      bool service_origin) {
  auto console = url_normalize::parse(console_url);
  if (!console) return fail(AppError::msg("Console 地址不在信任列表内"));
  const auto origin = origin_of(*console);
  if (!origin) return fail(AppError::msg("Console 地址不在信任列表内"));
  for (const auto& t : trusted) {
    auto trusted_url = url_normalize::parse(t);
    if (!trusted_url || origin_of(*trusted_url) != origin) continue;
    if (console->scheme() == "https") return true;
    if (console->scheme() == "http") {
      if (service_origin) return false;
      return fail(AppError::msg("Console 地址必须使用 HTTPS"));
    }
    return fail(
        AppError::msg(fmt::format("Console 地址协议不支持: {}", std::string_view(console->scheme()))));
  }
  return fail(AppError::msg("Console 地址不在信任列表内"));
}

std::pair<std::string, std::string> tunnel_refusal_code(unsigned status, std::string_view body) {
  std::string service_code;
  error_code ec;
  auto value = json_read::parse(body, ec);
  if (!ec && value.is_object()) {
    if (auto* error = value.as_object().if_contains("error"); error && error->is_object()) {
      if (auto* code = error->as_object().if_contains("code"); code && code->is_string())
        service_code = std::string(code->as_string());
    }
  }
  std::string code = "tunnel_refused";
  if (status == 400 || service_code == "egress_destination")
    code = "tunnel_destination";
  else if (status == 429 || service_code == "egress_busy")
    code = "tunnel_busy";
  else if (status == 503 || service_code == "egress_unavailable")
    code = "tunnel_unavailable";
  return {code, fmt::format("Console 拒绝了隧道: HTTP {} {}", status, service_code)};
}

}  // namespace larkspan::net::egress
