#include "sharing/dns.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>
#include <mutex>

#include "base/runtime/runtime.hpp"
#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "proxy/upstream/egress.hpp"
#include "sharing/build_settings.hpp"
#include "sharing/service_client.hpp"

namespace larkspan::sharing::dns {
namespace {

namespace asio = boost::asio;
namespace upstream = ::larkspan::proxy::upstream;
using LockChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr std::size_t kDnsBodyLimit = 16'384;

struct DnsCache {
  std::mutex mutex;  // guards `entry` and `lookup` (never held across a wait)
  std::optional<DnsEntry> entry;
  LookupFn lookup;
  std::atomic<std::uint64_t> generation{0};
  LockChannel refresh_lock{runtime::executor(), 1};
};

DnsCache& cache() {
  static DnsCache* instance = [] {
    auto* made = new DnsCache();
    // The entry's client lives on the runtime: it goes when the runtime stops, before exit.
    runtime::at_stop([made] {
      std::lock_guard lock(made->mutex);
      made->entry.reset();
    });
    return made;
  }();
  return *instance;
}

std::string share_host_name() {
  auto origin = url_read::absolute_uri(build_settings()->default_origin);
  if (!origin) return {};
  return text::ascii_lower(origin->encoded_host_address());
}

std::string record_name(std::string_view name) {
  std::string out = text::ascii_lower(name);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

asio::awaitable<std::optional<std::pair<std::vector<std::string>, std::chrono::seconds>>> query_record(
    const http_client::Client& client, std::string resolver_url, int record_type) {
  auto read = url_read::absolute_uri(resolver_url);
  if (!read) co_return std::nullopt;
  boost::urls::url url = std::move(*read);
  url.params().append({"name", share_host_name()});
  url.params().append({"type", std::to_string(record_type)});
  http_client::Request request;
  request.url = std::string(url.buffer());
  request.headers.append("accept", "application/dns-json");
  request.headers.append("cache-control", "no-cache");
  request.total_timeout = std::chrono::seconds(2);
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent || sent->status() < 200 || sent->status() > 299) co_return std::nullopt;
  auto reading = sent->read_all(kDnsBodyLimit);
  auto body = co_await std::move(reading);
  if (!body) co_return std::nullopt;
  auto reply = read_dns_reply(*body);
  if (!reply) co_return std::nullopt;
  co_return reply_addresses(*reply, record_type);
}

asio::awaitable<std::optional<DohLookup>> default_lookup() { return query_doh(); }

}  // namespace

std::optional<DnsReply> read_dns_reply(std::string_view body) {
  auto reply = record::from_text<DnsReply>(body);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

std::optional<std::pair<std::vector<std::string>, std::chrono::seconds>> reply_addresses(
    const DnsReply& reply, int record_type) {
  if (reply.status != 0 || reply.truncated) return std::nullopt;
  const auto& answers = reply.answers;
  std::string target = share_host_name();
  std::uint32_t ttl = 300;
  for (int step = 0; step < 8; ++step) {
    auto alias = std::find_if(answers.begin(), answers.end(), [&](const DnsAnswer& a) {
      return a.type == 5 && record_name(a.name) == target;
    });
    if (alias == answers.end()) break;
    ttl = std::min(ttl, alias->ttl);
    target = record_name(alias->data);
  }
  std::vector<std::string> addresses;
  for (const auto& answer : answers) {
    if (answer.type != record_type || record_name(answer.name) != target) continue;
    boost::system::error_code parse_ec;
    const auto address = asio::ip::make_address(answer.data, parse_ec);
    if (parse_ec) return std::nullopt;
    if ((record_type == 1 && !address.is_v4()) || (record_type == 28 && !address.is_v6()))
      return std::nullopt;
    ttl = std::min(ttl, answer.ttl);
    const std::string text = address.to_string();
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(text);
  }
  if (addresses.empty()) return std::nullopt;
  return std::make_pair(std::move(addresses), std::chrono::seconds(ttl));
}

asio::awaitable<std::optional<DohLookup>> query_doh() {
  using namespace asio::experimental::awaitable_operators;
  auto options = sharing_client_options();
  if (!options) co_return std::nullopt;
  const auto settings = build_settings();
  for (const auto& resolver : settings->resolvers) {
    auto url = url_read::absolute_uri(resolver.url);
    if (!url) continue;
    const std::string scheme(url->scheme());
    const auto port = url_port::written_or(*url, scheme == "http" ? 80 : 443);
    if (!port) continue;
    options->resolve.emplace_back(fmt::format("{}:{}", url->encoded_host_address(), *port),
                                  resolver.addresses);
  }
  options->total_timeout = std::chrono::seconds(2);
  auto client = http_client::Client::build(std::move(*options));
  if (!client) co_return std::nullopt;
  for (const auto& resolver : settings->resolvers) {
    auto v4 = query_record(*client, resolver.url, 1);
    auto v6 = query_record(*client, resolver.url, 28);
    auto both = std::move(v4) && std::move(v6);
    auto [a, aaaa] = co_await std::move(both);
    DohLookup lookup;
    lookup.resolver = resolver.name;
    std::chrono::seconds ttl{300};
    if (a) {
      lookup.addresses = a->first;
      ttl = std::min(ttl, a->second);
    }
    if (aaaa) {
      lookup.addresses.insert(lookup.addresses.end(), aaaa->first.begin(), aaaa->first.end());
      ttl = std::min(ttl, aaaa->second);
    }
    lookup.ttl = ttl;
    if (!lookup.addresses.empty()) co_return lookup;
  }
  co_return std::nullopt;
}

asio::awaitable<SharingResult<DnsEntry>> refresh_entry(bool force) {
  auto& c = cache();
  const auto noted = c.generation.load();
  auto usable = [&]() -> std::optional<DnsEntry> {
    std::lock_guard lock(c.mutex);
    if (!c.entry) return std::nullopt;
    if (c.entry->generation != noted || (!force && std::chrono::steady_clock::now() < c.entry->expiry))
      return c.entry;
    return std::nullopt;
  };
  if (auto entry = usable()) co_return *entry;
  auto locking = c.refresh_lock.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_await std::move(locking);
  struct Release {
    DnsCache& c;
    ~Release() {
      c.refresh_lock.try_receive([](boost::system::error_code) {});
    }
  } release{c};
  if (auto entry = usable()) co_return *entry;
  LookupFn lookup;
  {
    std::lock_guard lock(c.mutex);
    lookup = c.lookup;
  }
  auto looking = lookup ? lookup() : default_lookup();
  auto found = co_await std::move(looking);
  std::lock_guard lock(c.mutex);
  std::vector<std::string> addresses = found ? found->addresses : std::vector<std::string>{};
  std::optional<http_client::Client> client;
  if (c.entry && c.entry->addresses == addresses) {
    client = c.entry->client;
  } else {
    auto built = share_host_client(found ? std::optional(addresses) : std::nullopt);
    if (!built) co_return std::unexpected(built.error());
    client = std::move(*built);
  }
  const auto lifetime = found ? std::clamp(found->ttl, std::chrono::seconds(30), std::chrono::seconds(300))
                              : std::chrono::seconds(30);
  const auto generation = ++c.generation;
  c.entry = DnsEntry{addresses, *client, std::chrono::steady_clock::now() + lifetime,
                     found ? found->resolver : std::string("system"), generation};
  co_return *c.entry;
}

asio::awaitable<SharingResult<void>> refresh() {
  auto proxy = upstream::effective_proxy_url(upstream::EgressRoute::Relay);
  if (!proxy) co_return std::unexpected(error(proxy.error().display()));
  if (*proxy) co_return SharingResult<void>{};
  auto refreshing = refresh_entry(true);
  auto entry = co_await std::move(refreshing);
  if (!entry) co_return std::unexpected(entry.error());
  spdlog::info("Sharing DNS refreshed via {}", entry->source);
  co_return SharingResult<void>{};
}

void background_refresh() {
  auto task = []() -> asio::awaitable<void> {
    auto refreshing = refresh_entry(false);
    co_await std::move(refreshing);
  };
  asio::co_spawn(runtime::executor(), task(), asio::detached);
}

asio::awaitable<SharingResult<http_client::Client>> resolve_share_host(const ServiceContext& context) {
  auto proxy = upstream::effective_proxy_url(upstream::EgressRoute::Relay);
  if (!proxy) co_return std::unexpected(error(proxy.error().display()));
  if (context.origin == build_settings()->default_origin) {
    if (*proxy) co_return build_http_client();
    std::optional<DnsEntry> entry;
    {
      std::lock_guard lock(cache().mutex);
      entry = cache().entry;
    }
    if (entry) {
      if (std::chrono::steady_clock::now() >= entry->expiry) background_refresh();
      co_return entry->client;
    }
    auto refreshing = refresh_entry(false);
    auto fresh = co_await std::move(refreshing);
    if (!fresh) co_return std::unexpected(fresh.error());
    co_return fresh->client;
  }
  if (*proxy == context.proxy) co_return context.client;
  co_return build_http_client();
}

void set_lookup_for_tests(LookupFn lookup) {
  std::lock_guard lock(cache().mutex);
  cache().lookup = std::move(lookup);
}

void reset_cache_for_tests() {
  std::lock_guard lock(cache().mutex);
  cache().entry.reset();
}

std::optional<std::pair<std::string, std::vector<std::string>>> entry_snapshot() {
  std::lock_guard lock(cache().mutex);
  if (!cache().entry) return std::nullopt;
  return std::make_pair(cache().entry->source, cache().entry->addresses);
}

}  // namespace larkspan::sharing::dns
