// detect_egress_proxy: probes the address the user typed as an HTTP(S) proxy and as a
// SOCKS5 proxy and recommends the one that answers. Saves nothing.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "app/commands/proxy_commands/proxy_commands.hpp"
#include "base/runtime/frame_warning.hpp"
#include "base/support/text.hpp"
#include "base/support/url_read.hpp"
#include "commands/async_command.hpp"
#include "net/outbound_proxy/http_client.hpp"
#include "proxy/upstream/egress.hpp"

namespace larkspan::commands::proxy_commands {

namespace json = boost::json;
namespace upstream = larkspan::proxy::upstream;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

/// The ChatGPT web front's trace page: answers through any working proxy.
constexpr std::string_view kProbeTarget = "https://chatgpt.com/cdn-cgi/trace";

json::value probe_json(const upstream::ProxyProbeResult& r) {
  json::object o;
  o["ok"] = r.ok;
  if (r.ok && r.latency_ms) o["latencyMs"] = *r.latency_ms;
  if (!r.ok) o["errorKind"] = json::string(r.error_kind.value_or("other"));
  if (r.error) o["error"] = json::string(*r.error);
  return o;
}

LK_ASIO_FRAME_WARNING_OFF
boost::asio::awaitable<CommandResult> detect(CommandArgs args) {
  auto address = args.text("address");
  if (!address) co_return std::unexpected(CommandFailure(address.error()));
  auto username = args.opt_text("username");
  if (!username) co_return std::unexpected(CommandFailure(username.error()));
  auto password = args.opt_text("password");
  if (!password) co_return std::unexpected(CommandFailure(password.error()));
  auto input = upstream::normalize_proxy_input(*address, username->value_or(""), password->value_or(""));
  if (!input) co_return std::unexpected(CommandFailure(input.error()));
  std::string scheme = "http";
  if (auto url = url_read::uri(text::trim(*address)); url && url->scheme() == "https") scheme = "https";
  auto a = upstream::compose_proxy_url(scheme, *input);
  if (!a) co_return std::unexpected(CommandFailure(a.error()));
  auto b = upstream::compose_proxy_url("socks5h", *input);
  if (!b) co_return std::unexpected(CommandFailure(b.error()));
  if (larkspan::net::outbound_proxy::points_to_self(*a)) {
    co_return std::unexpected(
        CommandFailure(std::string("代理地址指向 Larkspan 自身。\n请改填 Clash 等本机代理的端口。")));
  }
  upstream::ProxyProbeResult http_result, socks_result;
  if (scheme == "https") {
    std::string target(kProbeTarget);
    http_result = co_await upstream::detect_proxy(*a, std::move(target));
    socks_result.ok = false;
    socks_result.error_kind = "skipped";
  } else {
    auto http_probe = upstream::detect_proxy(*a, std::string(kProbeTarget));
    auto socks_probe = upstream::detect_proxy(*b, std::string(kProbeTarget));
    auto both = co_await (std::move(http_probe) && std::move(socks_probe));
    http_result = std::get<0>(both);
    socks_result = std::get<1>(both);
  }
  json::object out;
  out["http"] = probe_json(http_result);
  out["socks5"] = probe_json(socks_result);
  if (http_result.ok) {
    out["recommendedScheme"] = json::string(scheme);
    out["recommendedUrl"] = json::string(*a);
  } else if (socks_result.ok) {
    out["recommendedScheme"] = "socks5";
    out["recommendedUrl"] = json::string(*b);
  }
  out["fallbackUrl"] = json::string(*a);
  co_return json::value(std::move(out));
}
LK_ASIO_FRAME_WARNING_ON

}  // namespace

AppResult<void> register_egress_detect(CommandTable& table) {
  return register_async_awaitable(table, "detect_egress_proxy", detect);
}

}  // namespace larkspan::commands::proxy_commands
