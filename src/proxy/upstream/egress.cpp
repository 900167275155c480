#include "proxy/upstream/egress.hpp"

#include <fmt/format.h>

#include <boost/url/url.hpp>
#include <chrono>

#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "net/egress/binding.hpp"
#include "net/egress/shim.hpp"
#include "net/outbound_proxy/http_client.hpp"
#include "proxy/core/ui_language.hpp"
#include "settings/store.hpp"

namespace larkspan::proxy::upstream {
namespace {

bool supported_scheme(std::string_view s) { return ::larkspan::net::egress::supported_proxy_scheme(s); }

std::string cut_utf8(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

}  // namespace

namespace {

// The shim's address for the OpenAI route, or the localized start failure.
TextResult shim_proxy_url() {
  auto route = ::larkspan::net::egress::managed_tunnel_proxy();
  if (!route) return fail(std::move(route.error()));
  auto shim = ::larkspan::net::egress::ensure_started();
  if (!shim) {
    static constexpr std::string_view kTexts[] = {
        "The local network proxy could not start. Please retry.", "本地网络代理启动失败。请重试。",
        "本機網路代理啟動失敗。請重試。",
        "ローカルネットワークプロキシを起動できませんでした。再試行してください。"};
    return fail(AppError::msg(std::string(kTexts[std::min<std::size_t>(core::ui_language_index(), 3)])));
  }
  return std::optional<std::string>(shim->proxy_url());
}

}  // namespace

TextResult effective_proxy_url(EgressRoute route) {
  auto configured = configured_proxy_url(route);
  if (!configured) return fail(std::move(configured.error()));
  if (route == EgressRoute::Openai && ::larkspan::net::egress::current_binding()) return shim_proxy_url();
  return *configured;
}

TextResult effective_proxy_url_for_child() {
  auto configured = configured_proxy_url(EgressRoute::Openai);
  if (!configured) return fail(std::move(configured.error()));
  if (!::larkspan::net::egress::current_binding() && !*configured) return std::optional<std::string>();
  return shim_proxy_url();
}

bool is_direct(EgressRoute route) {
  auto p = effective_proxy_url(route);
  return p && !p->has_value();
}

AppResult<::larkspan::http_client::ClientOptions> apply_proxy(::larkspan::http_client::ClientOptions options,
                                                              const std::optional<std::string>& proxy_url) {
  options.proxy_mode = ::larkspan::http_client::ProxyMode::None;
  options.proxy_url.clear();
  options.no_proxy.clear();
  if (!proxy_url) return options;
  auto parsed = url_read::uri(*proxy_url);
  if (!parsed) return fail(AppError::msg(fmt::format("invalid proxy URL: {}", parsed.error().message())));
  std::string scheme = text::ascii_lower(parsed->scheme());
  if (!supported_scheme(scheme))
    return fail(AppError::msg(fmt::format("unsupported proxy scheme '{}'", scheme)));
  options.proxy_mode = ::larkspan::http_client::ProxyMode::Explicit;
  options.proxy_url = *proxy_url;
  options.no_proxy = std::string(kNoProxyList);
  return options;
}

AppResult<::larkspan::http_client::ClientOptions> apply_to_client_options(
    ::larkspan::http_client::ClientOptions options, EgressRoute route) {
  auto proxy = effective_proxy_url(route);
  if (!proxy) return fail(std::move(proxy.error()));
  return apply_proxy(std::move(options), *proxy);
}

std::map<std::string, std::string> proxy_env(const std::optional<std::string>& url) {
  std::map<std::string, std::string> env;
  if (!url) return env;
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env[name] = *url;
  env["NO_PROXY"] = std::string(kNoProxyList);
  env["no_proxy"] = std::string(kNoProxyList);
  return env;
}

AppResult<void> child_proxy_env(::larkspan::codex_cli::EnvList& env, bool relay) {
  auto proxy = relay ? effective_proxy_url(EgressRoute::Relay) : effective_proxy_url_for_child();
  if (!proxy) return fail(std::move(proxy.error()));
  for (auto& [name, value] : proxy_env(*proxy)) env.emplace_back(name, std::move(value));
  return {};
}

::larkspan::codex_cli::ChildEnvPreparer codex_child_env() {
  return [](::larkspan::codex_cli::EnvList& env) { return child_proxy_env(env, false); };
}

std::string percent_decode(std::string_view text) {
  std::string out = text::percent_decode_bytes(text);
  if (!text::is_valid_utf8(out)) return std::string(text);
  return out;
}

AppResult<ProxyInput> normalize_proxy_input(std::string_view address, std::string_view username,
                                            std::string_view password) {
  std::string_view addr = text::trim(address);
  if (addr.empty()) return fail(AppError::msg("请先填写代理地址"));
  const bool has_scheme = addr.find("://") != std::string_view::npos;
  std::string text = has_scheme ? std::string(addr) : "proxy://" + std::string(addr);
  auto parsed = url_read::uri(text);
  std::string scheme;
  if (has_scheme) {
    if (!parsed) return fail(AppError::msg(fmt::format("代理地址无法读取。\n{}", parsed.error().message())));
    scheme = text::ascii_lower(parsed->scheme());
    if (!supported_scheme(scheme)) {
      return fail(
          AppError::msg("代理地址格式不正确。\n请填 host:port，\n或以 http://、socks5:// 开头的完整地址。"));
    }
  } else if (!parsed) {
    return fail(AppError::msg("代理地址格式不正确。\n格式：host:port\n例如：127.0.0.1:7890"));
  }
  auto written_port = url_port::written(*parsed);
  if (!written_port) {
    // A port past 65535 makes the address unreadable, as a browser reads it.
    if (has_scheme)
      return fail(AppError::msg(fmt::format("代理地址无法读取。\n{}", written_port.error().display())));
    return fail(AppError::msg("代理地址格式不正确。\n格式：host:port\n例如：127.0.0.1:7890"));
  }
  if (parsed->encoded_host().empty()) return fail(AppError::msg("代理地址缺少主机"));
  ProxyInput in;
  in.host = std::string(parsed->encoded_host());
  if (*written_port) {
    in.port = **written_port;
  } else if (scheme == "http") {
    in.port = 80;
  } else if (scheme == "https") {
    in.port = 443;
  } else if (has_scheme && (scheme == "socks5" || scheme == "socks5h")) {
    in.port = 1080;
  } else {
    return fail(AppError::msg("请填写端口。\n例如：127.0.0.1:7890"));
  }
  std::string_view user = text::trim(username);
  in.username = !user.empty() ? std::string(user) : percent_decode(parsed->encoded_user());
  in.password = !password.empty() ? std::string(password) : percent_decode(parsed->encoded_password());
  if (!in.password.empty() && in.username.empty()) return fail(AppError::msg("填写了密码但账号为空"));
  return in;
}

AppResult<std::string> compose_proxy_url(std::string_view scheme, const ProxyInput& input) {
  std::string text = fmt::format("{}://{}:{}", scheme, input.host, input.port);
  auto parsed = url_read::uri(text);
  if (!parsed) return fail(AppError::msg(fmt::format("代理地址无效。\n{}", parsed.error().message())));
  boost::urls::url url(*parsed);
  if (!input.username.empty()) {
    url.set_user(input.username);
    if (!input.password.empty()) url.set_password(input.password);
  }
  std::string out(url.buffer());
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

boost::asio::awaitable<ProxyProbeResult> detect_proxy(std::string proxy_url, std::string target_url) {
  ProxyProbeResult result;
  auto fail_other = [&](std::string text) {
    result.ok = false;
    result.error_kind = "other";
    result.error = cut_utf8(std::move(text), 200);
    return result;
  };
  ::larkspan::http_client::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::seconds(12);
  auto applied = apply_proxy(options, proxy_url);
  if (!applied) co_return fail_other(applied.error().display());
  auto client = ::larkspan::http_client::Client::build(std::move(*applied));
  if (!client) co_return fail_other(client.error().display());
  const auto start = std::chrono::steady_clock::now();
  ::larkspan::http_client::Request request;
  request.url = target_url;
  auto response = co_await client->send(std::move(request));
  if (!response) {
    result.ok = false;
    result.error_kind = response.error().is_timeout()   ? "timeout"
                        : response.error().is_connect() ? "unreachable"
                                                        : "other";
    result.error = cut_utf8(response.error().message, 200);
    co_return result;
  }
  const auto status = response->status();
  if (status < 200 || status > 299) co_return fail_other(fmt::format("Proxy test returned HTTP {}", status));
  result.ok = true;
  result.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
  co_return result;
}

}  // namespace larkspan::proxy::upstream
