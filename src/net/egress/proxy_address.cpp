#include "net/egress/proxy_address.hpp"

#include <spdlog/spdlog.h>

#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "net/outbound_proxy/http_client.hpp"
#include "settings/store.hpp"

namespace larkspan::net::egress {
namespace {

constexpr std::string_view kOpenAiDomains[] = {"openai.com", "chatgpt.com", "oaistatic.com",
                                               "oaiusercontent.com"};

}  // namespace

bool supported_proxy_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "socks5" || s == "socks5h";
}

bool is_non_openai_url(std::string_view url) {
  auto parsed = url_read::uri(text::trim(url));
  if (!parsed || parsed->encoded_host().empty()) return true;
  std::string host = text::ascii_lower(parsed->encoded_host());
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (auto d : kOpenAiDomains) {
    if (host == d) return false;
    if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return false;
  }
  return true;
}

namespace {

/// A host a proxy can be reached at: an IP literal or a name of letters, digits, '-',
/// '_' and dots. A URL's grammar takes far more ("=", "%00", "!$&'()*+,;"), none of
/// which names a machine.
bool is_proxy_host(const boost::urls::url_view& url) {
  if (url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::ipv6)
    return true;
  if (url.host_type() != boost::urls::host_type::name) return false;
  const std::string_view host = url.encoded_host();
  if (host.empty() || host.front() == '.' || host.find("..") != std::string_view::npos) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> parse_proxy_url(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.empty() || text::has_control_character(t)) return std::nullopt;
  if (t.find("://") == std::string_view::npos) {
    std::string candidate = "http://" + std::string(t);
    auto parsed = url_read::absolute_uri(candidate);
    if (parsed && is_proxy_host(*parsed) && url_port::in_range(*parsed)) return candidate;
    return std::nullopt;
  }
  auto parsed = url_read::absolute_uri(t);
  if (!parsed || !is_proxy_host(*parsed) || !url_port::in_range(*parsed)) return std::nullopt;
  if (!supported_proxy_scheme(text::ascii_lower(parsed->scheme()))) return std::nullopt;
  return std::string(t);
}

AppResult<std::string> validate_proxy_url(std::string_view text) {
  if (text::trim(text).empty()) return std::string();
  auto url = parse_proxy_url(text);
  if (!url)
    return fail(AppError::msg("代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://"));
  if (net::outbound_proxy::points_to_self(*url)) {
    return fail(AppError::msg("代理地址指向 Larkspan 自身。\n请改填 Clash 等本机代理的端口。"));
  }
  return *url;
}

TextResult configured_proxy_url(EgressRoute route, const settings::EgressProxySettings& s) {
  const bool on = route == EgressRoute::Openai ? s.openai_via_proxy : s.relay_via_proxy;
  if (!on || text::trim(s.proxy_url).empty()) return std::optional<std::string>();
  auto url = validate_proxy_url(s.proxy_url);
  if (!url) return fail(std::move(url.error()));
  if (url->starts_with("socks5://")) *url = "socks5h://" + url->substr(9);
  return std::optional<std::string>(*url);
}

TextResult configured_proxy_url(EgressRoute route) {
  // Asked for every outbound request: only the proxy members are copied out of the settings.
  settings::EgressProxySettings proxy;
  settings::read_app_settings([&](const settings::AppSettings& all) { proxy = all.egress_proxy; });
  return configured_proxy_url(route, proxy);
}

bool via_user_proxy(const settings::EgressProxySettings& s) {
  if (!s.openai_via_proxy) return false;
  auto url = parse_proxy_url(s.proxy_url);
  if (!url) return false;
  if (net::outbound_proxy::points_to_self(*url)) {
    spdlog::warn("[EgressProxy] configured proxy {} points at Larkspan itself; skipping",
                 net::outbound_proxy::redact_proxy_url(*url));
    return false;
  }
  return true;
}

}  // namespace larkspan::net::egress
