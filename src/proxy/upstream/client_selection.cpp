#include "proxy/upstream/client_selection.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <mutex>

#include "base/runtime/runtime.hpp"
#include "base/support/guarded.hpp"
#include "base/support/text.hpp"
#include "base/support/this_machine.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "net/http_client/public_address.hpp"
#include "net/outbound_proxy/global_client.hpp"
#include "net/outbound_proxy/http_client.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/upstream/egress.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "service_identity/origins.hpp"

namespace larkspan::proxy::upstream {
namespace asio = boost::asio;
namespace hc = larkspan::http_client;

namespace {

hc::ClientOptions global_like_options() {
  hc::ClientOptions o;
  o.total_timeout = std::chrono::seconds(600);
  o.connect_timeout = std::chrono::seconds(30);
  o.max_idle_connections = 10;
  o.tcp_keepalive = std::chrono::seconds(60);
  return o;
}

// Clients through an explicit outbound proxy, by proxy URL.
struct ProxiedTag;
auto& proxied_cache() { return process_wide<ProxiedTag, std::map<std::string, hc::Client>>(); }

// Raw HTTP/1.1 clients, by route and proxy URL (or the global client's way).
struct RawTag;
auto& raw_cache() { return process_wide<RawTag, std::map<std::string, hc::Client>>(); }

// Clients that connect to public addresses only, by route and proxy URL.
struct PublicTag;
auto& public_cache() { return process_wide<PublicTag, std::map<std::string, hc::Client>>(); }

/// The client `cache` keeps under `key`, else the one `build` makes, then kept (a cache of
/// eight clients starts afresh at the ninth).
template <class Cache, class Build>
ProxyResult<hc::Client> kept_client(Cache& cache, const std::string& key, Build build) {
  auto cached = cache.read([&](const auto& clients) -> std::optional<hc::Client> {
    if (auto it = clients.find(key); it != clients.end()) return it->second;
    return std::nullopt;
  });
  if (cached) return *cached;
  AppResult<hc::Client> client = build();
  if (!client) return error::fail(ProxyError::internal_error(client.error().display()));
  cache.update([&](auto& clients) {
    if (clients.size() >= 8) clients.clear();
    clients.insert_or_assign(key, *client);
  });
  return *client;
}

/// A client of `options` through the proxy (none: direct).
AppResult<hc::Client> client_through(hc::ClientOptions options, const std::optional<std::string>& proxy) {
  auto proxied = upstream::apply_proxy(std::move(options), proxy);
  if (!proxied) return fail(std::move(proxied.error()));
  return hc::Client::build(std::move(*proxied));
}

std::string_view route_name(upstream::EgressRoute r) {
  return r == upstream::EgressRoute::Openai ? "Openai" : "Relay";
}

constexpr std::array<std::string_view, 4> kText1 = {"Managed upstream URL is invalid", "托管上游地址无效",
                                                    "託管上游位址無效", "マネージド上流の URL が無効です"};
constexpr std::array<std::string_view, 4> kText2 = {
    "The managed upstream must be an HTTPS URL without user info",
    "托管上游必须使用不含用户信息的 HTTPS 地址", "託管上游必須使用不含使用者資訊的 HTTPS 位址",
    "マネージド上流はユーザー情報を含まない HTTPS の URL である必要があります"};
constexpr std::array<std::string_view, 4> kText3 = {"Managed upstream URL is missing a host",
                                                    "托管上游地址缺少主机名", "託管上游位址缺少主機名稱",
                                                    "マネージド上流の URL にホストがありません"};
constexpr std::array<std::string_view, 4> kText4 = {
    "The managed upstream cannot point to this computer, a private network or a reserved address",
    "托管上游不能指向本机、私网或保留地址", "託管上游不能指向本機、私人網路或保留位址",
    "マネージド上流をこのコンピューター、プライベートネットワーク、予約済みアドレスに向けることはできません"};
constexpr std::array<std::string_view, 4> kText5 = {
    "The managed upstream host has no usable public IP", "托管上游地址无可用的公共 IP",
    "託管上游位址無可用的公用 IP", "マネージド上流のホストに利用できる公開 IP がありません"};

ProxyError managed_refusal(const std::array<std::string_view, 4>& texts) {
  auto index = std::min<std::size_t>(core::ui_language_index(), 3);
  return ProxyError::forward_failed(std::string(texts[index]));
}

bool v4_benchmark(const std::uint8_t* a) { return a[0] == 198 && (a[1] & 0xFE) == 18; }

/// The embedded IPv4 of IPv4-compatible or IPv4-mapped IPv6, when there is one.
const std::uint8_t* embedded_v4(const Ipv6& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return nullptr;
  }
  if ((a[10] == 0 && a[11] == 0) || (a[10] == 0xFF && a[11] == 0xFF)) return a.data() + 12;
  return nullptr;
}

struct ManagedKey {
  std::string origin;
  std::optional<std::string> proxy;
  bool allowance = false;
  auto operator<=>(const ManagedKey&) const = default;
};

struct ManagedEntry {
  std::chrono::steady_clock::time_point created;
  hc::Client client;
};

struct ManagedTag;
auto& managed_cache() { return process_wide<ManagedTag, std::map<ManagedKey, ManagedEntry>>(); }

/// The cache key; none when the URL does not parse or has no host; an error when
/// the effective proxy cannot be determined.
std::expected<std::optional<ManagedKey>, std::string> managed_key(std::string_view url, bool allowance) {
  auto parsed = url_read::uri(url);
  if (!parsed || parsed->encoded_host().empty()) return std::optional<ManagedKey>();
  std::string scheme = text::ascii_lower(parsed->scheme());
  const auto port = url_port::written_or(*parsed, scheme == "http" ? 80 : 443);
  if (!port) return std::optional<ManagedKey>();
  auto proxy = upstream::effective_proxy_url(upstream::route_for(url));
  if (!proxy) return std::unexpected(proxy.error().display());
  return std::optional<ManagedKey>(
      ManagedKey{fmt::format("{}://{}:{}", scheme, text::ascii_lower(parsed->encoded_host()), *port), *proxy,
                 allowance});
}

}  // namespace

bool is_service_url(std::string_view url) { return service_identity::origins::is_service_url(url); }

ProxyResult<hc::Client> global_client_or_fallback(std::string_view url) {
  return global_client_or_fallback(upstream::route_for(url));
}

ProxyResult<hc::Client> global_client_or_fallback(net::egress::EgressRoute route) {
  auto proxy = upstream::effective_proxy_url(route);
  if (!proxy) return error::fail(ProxyError::internal_error(proxy.error().display()));
  if (!*proxy) return net::outbound_proxy::get_client();
  return kept_client(proxied_cache(), fmt::format("{}|{}", route_name(route), **proxy),
                     [&] { return client_through(global_like_options(), *proxy); });
}

bool preserve_exact_header_case(const app_config::Provider& provider) {
  return !upstream::is_codex_oauth_provider(provider) && !upstream::is_xai_oauth_provider(provider);
}

ProxyResult<hc::Client> raw_client_for(net::egress::EgressRoute route) {
  auto proxy = upstream::effective_proxy_url(route);
  if (!proxy) return error::fail(ProxyError::internal_error(proxy.error().display()));
  const auto global = *proxy ? std::nullopt : net::outbound_proxy::global_proxy_url();
  const std::string key = *proxy ? fmt::format("{}|{}", route_name(route), **proxy)
                                 : fmt::format("global|{}", global.value_or(""));
  return kept_client(raw_cache(), key, [&]() -> AppResult<hc::Client> {
    if (!*proxy) return net::outbound_proxy::build_client(global, /*http1_only=*/true);
    auto options = global_like_options();
    options.http1_only = true;
    return client_through(std::move(options), *proxy);
  });
}

asio::awaitable<ProxyResult<hc::Client>> public_client_for(std::string url) {
  const auto refused = [] {
    return error::fail(ProxyError::forward_failed(
        "The workspace channel cannot point to this computer, a private network or a reserved address"));
  };
  auto parsed = url_read::uri(url);
  if (!parsed || parsed->encoded_host().empty() || !url_port::in_range(*parsed)) co_return refused();
  const auto route = upstream::route_for(url);
  auto proxy = upstream::effective_proxy_url(route);
  if (!proxy) co_return error::fail(ProxyError::internal_error(proxy.error().display()));
  std::optional<std::string> proxy_url = *proxy;
  if (!proxy_url) proxy_url = net::outbound_proxy::global_proxy_url();
  if (proxy_url) {
    // The proxy connects on its own: the address is decided here, on this side's lookup.
    const std::string scheme = text::ascii_lower(parsed->scheme());
    const std::uint16_t port = url_port::written_or(*parsed, scheme == "http" ? 80 : 443).value_or(0);
    std::string host(parsed->encoded_host());
    if (parsed->host_type() == boost::urls::host_type::ipv6) host = std::string(parsed->host_address());
    auto checking = hc::check_public_host(std::move(host), port);
    if (auto checked = co_await std::move(checking); !checked) co_return refused();
  }
  co_return kept_client(public_cache(), fmt::format("{}|{}", route_name(route), proxy_url.value_or("")), [&] {
    auto options = global_like_options();
    options.public_peers_only = true;
    return client_through(std::move(options), proxy_url);
  });
}

ProxyResult<hc::Client> build_decision_client(std::string_view url) {
  auto options = upstream::apply_to_client_options(hc::ClientOptions{}, upstream::route_for(url));
  if (!options) return error::fail(ProxyError::internal_error(options.error().display()));
  auto client = hc::Client::build(std::move(*options));
  if (!client) return error::fail(ProxyError::forward_failed("Could not build decision client"));
  return std::move(*client);
}

bool is_public_address(const IpAddress& address) {
  if (auto* v4 = std::get_if<Ipv4>(&address)) return hc::is_public_address(asio::ip::address_v4(*v4));
  return hc::is_public_address(asio::ip::address_v6(std::get<Ipv6>(address)));
}

ProxyResult<void> check_public_address(const IpAddress& address) {
  if (is_public_address(address)) return {};
  return error::fail(managed_refusal(kText4));
}

ProxyResult<void> check_resolved_address(const IpAddress& address, bool allowance) {
  if (allowance) {
    if (auto* v4 = std::get_if<Ipv4>(&address); v4 && v4_benchmark(v4->data())) return {};
    if (auto* v6 = std::get_if<Ipv6>(&address)) {
      if (auto* e = embedded_v4(*v6); e && v4_benchmark(e)) return {};
    }
  }
  return check_public_address(address);
}

asio::awaitable<ProxyResult<hc::Client>> managed_upstream_client(const std::string& url, bool allowance) {
  auto parsed = url_read::uri(url);
  if (!parsed || !url_port::in_range(*parsed)) co_return error::fail(managed_refusal(kText1));
  const bool service = is_service_url(url);
  const std::string scheme = text::ascii_lower(parsed->scheme());
  const bool trusted = service_identity::origins::is_trusted_service_url(url);
  if (!trusted || !parsed->has_authority() || parsed->has_userinfo())
    co_return error::fail(managed_refusal(kText2));
  const auto route = upstream::route_for(url);
  auto proxy = upstream::effective_proxy_url(route);
  if (!proxy) co_return error::fail(ProxyError::internal_error(proxy.error().display()));
  // Names are resolved and checked here whether or not a proxy carries the
  // connection, so a managed host can never be steered to a private address.
  const bool dns_check = !service;
  if (parsed->encoded_host().empty()) co_return error::fail(managed_refusal(kText3));
  const std::uint16_t port = url_port::written_or(*parsed, scheme == "http" ? 80 : 443).value_or(0);
  std::string host(parsed->encoded_host());
  std::vector<std::string> pinned;
  bool invalid = false;
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    std::string literal = std::string(parsed->host_address());
    if (!literal.empty() && literal.front() == '[') literal = literal.substr(1, literal.size() - 2);
    auto v6 = parse_ipv6(literal);
    if (!v6) co_return error::fail(managed_refusal(kText1));
    if (!service) {
      if (auto r = check_public_address(*v6); !r) co_return std::unexpected(r.error());
    }
  } else if (auto v4 = literal_host_address(host, &invalid); v4 || invalid) {
    if (invalid) co_return error::fail(managed_refusal(kText1));
    if (!service) {
      if (auto r = check_public_address(*v4); !r) co_return std::unexpected(r.error());
    }
  } else if (!service) {
    if (host.ends_with('.')) co_return error::fail(managed_refusal(kText4));
    if (this_machine::is_loopback_name(host)) co_return error::fail(managed_refusal(kText4));
    if (dns_check) {
      auto looking_up = hc::resolve_within(host, port, std::chrono::seconds(5));
      auto results = co_await std::move(looking_up);
      auto index = std::min<std::size_t>(core::ui_language_index(), 3);
      if (!results && results.error().timed_out) {
        co_return error::fail(ProxyError::forward_failed(
            core::managed_dns_failure_text(static_cast<core::LanguageIndex>(index), std::uint64_t{5})));
      }
      if (!results) {
        co_return error::fail(ProxyError::forward_failed(core::managed_dns_failure_text(
            static_cast<core::LanguageIndex>(index), std::string_view(results.error().message))));
      }
      if (results->empty()) co_return error::fail(managed_refusal(kText5));
      for (const auto& addr : *results) {
        IpAddress ip;
        if (addr.is_v4()) {
          auto b = addr.to_v4().to_bytes();
          ip = Ipv4{b[0], b[1], b[2], b[3]};
        } else {
          auto b = addr.to_v6().to_bytes();
          Ipv6 v6;
          std::copy(b.begin(), b.end(), v6.begin());
          ip = v6;
        }
        if (auto r = check_resolved_address(ip, allowance); !r) co_return std::unexpected(r.error());
        pinned.push_back(addr.to_string());
      }
    }
  }
  hc::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.tcp_keepalive.reset();
  auto applied = upstream::apply_proxy(std::move(options), *proxy);
  if (!applied) co_return error::fail(ProxyError::internal_error(applied.error().display()));
  if (!pinned.empty()) applied->resolve.push_back({fmt::format("{}:{}", host, port), pinned});
  auto client = hc::Client::build(std::move(*applied));
  if (!client)
    co_return error::fail(
        ProxyError::internal_error("Cannot initialize a secure connection to the managed upstream"));
  co_return std::move(*client);
}

asio::awaitable<ProxyResult<hc::Client>> managed_client_for(const std::string& url, bool allowance) {
  auto key = managed_key(url, allowance);
  if (!key) co_return error::fail(ProxyError::internal_error(key.error()));
  if (!*key) {
    auto built = co_await managed_upstream_client(url, allowance);
    co_return built;
  }
  auto cached = managed_cache().read([&](const auto& entries) -> std::optional<hc::Client> {
    if (auto it = entries.find(**key); it != entries.end()) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  it->second.created);
      if (age.count() <= 299) return it->second.client;
    }
    return std::nullopt;
  });
  if (cached) co_return std::move(*cached);
  auto built = co_await managed_upstream_client(url, allowance);
  if (!built) co_return built;
  managed_cache().update([&](auto& entries) {
    entries.insert_or_assign(**key, ManagedEntry{std::chrono::steady_clock::now(), *built});
    while (entries.size() > 32) {
      auto oldest = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.created < oldest->second.created) oldest = it;
      }
      entries.erase(oldest);
    }
  });
  co_return built;
}

void evict_managed_client(std::string_view url, bool allowance) {
  auto key = managed_key(url, allowance);
  if (!key || !*key) return;
  managed_cache().update([&](auto& entries) { entries.erase(**key); });
}

}  // namespace larkspan::proxy::upstream
