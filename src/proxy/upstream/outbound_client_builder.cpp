/*
 * Turns an egress route or an explicitly given address into a configured HTTP client.
 * build_http_client settles which address applies and passes it to build_http_client_with_proxy,
 * which normalizes it, copies the limits into the client's own options and builds.
 * extra_ca_snapshot runs apart from these two: its result can be put into the options before a
 * build. It shares one mutex-guarded memo across the whole process.
 */
#include "proxy/upstream/outbound_client_builder.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/url/url.hpp>
#include <mutex>

#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "net/outbound_proxy/http_client.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::proxy::upstream {
namespace hc = ::larkspan::http_client;

namespace {

/// The extra CA file of the settings in force, as last read.
struct ExtraCaMemo {
  // Guards both fields below. They are replaced together, so `read` is the result for `path` and
  // for no other file.
  std::mutex mutex;
  std::string path;
  // Null until a read has succeeded. Callers hold their own reference, so an older result outlives
  // its replacement here.
  std::shared_ptr<const hc::CaFileRead> read;
};

ExtraCaMemo& extra_ca_memo() {
  static ExtraCaMemo memo;
  return memo;
}

}  // namespace

// The memo has one entry: asking for B after A replaces A's result, and a later call for A reads
// the file again. Two calls that miss at the same time both read the file, and the last one to
// succeed stays.
boost::asio::awaitable<std::shared_ptr<const hc::CaFileRead>> extra_ca_snapshot(std::string path) {
  auto& memo = extra_ca_memo();
  {
    // The inner scope releases the lock before the co_await below. Held across a suspension, it
    // would block other callers and might be unlocked on another thread than the one that locked
    // it.
    std::lock_guard lock(memo.mutex);
    if (memo.read && memo.path == path) co_return memo.read;
  }
  auto read_file = [path] { return std::make_shared<const hc::CaFileRead>(hc::read_ca_file(path)); };
  auto read = co_await runtime::on_blocking_pool(std::move(read_file));
  // On failure the memo stays as it was, even with a good result for another path; the caller
  // still receives the failed read.
  if (read->has_value()) {
    std::lock_guard lock(memo.mutex);
    memo.path = path;
    memo.read = read;
  }
  co_return read;
}

std::optional<std::string> normalize_outbound_proxy(std::string_view address) {
  std::string text(text::trim(address));
  if (text.empty()) return std::nullopt;
  // Has to happen before parsing: "host:8080" alone would parse with "host" as its scheme.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = url_read::uri(text);
  if (!parsed || parsed->encoded_host().empty() || !url_port::in_range(*parsed)) return std::nullopt;
  // Lower-cased for the comparison only; the address returned keeps its spelling.
  const std::string scheme = text::ascii_lower(parsed->scheme());
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                               "socks4a", "socks5", "socks5h"};
  if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) return std::nullopt;
  if ((scheme == "socks5" || scheme == "socks5h") && (!parsed->has_port() || parsed->port().empty())) {
    boost::urls::url url(*parsed);
    url.set_port_number(1080);
    return std::string(url.buffer());
  }
  return text;
}

// A proxy that is given but unusable fails the build instead of falling back to a direct
// connection. An empty string counts as given and fails too; only nullopt means direct.
AppResult<hc::Client> build_http_client_with_proxy(const std::optional<std::string>& proxy,
                                                   const OutboundClientOptions& options) {
  hc::ClientOptions o;
  o.connect_timeout = options.connect_timeout;
  o.total_timeout = options.timeout;
  o.read_timeout = options.read_timeout;
  o.tcp_keepalive = options.tcp_keepalive;
  o.http1_only = options.http1_only;
  o.public_peers_only = options.public_peers_only;
  o.proxy_mode = hc::ProxyMode::None;
  o.extra_ca_file = options.extra_ca_file;
  o.extra_ca_read = options.extra_ca_read;
  if (proxy) {
    auto normalized = normalize_outbound_proxy(*proxy);
    if (!normalized) return fail(AppError::msg("Invalid outbound proxy"));
    o.proxy_mode = hc::ProxyMode::Explicit;
    o.proxy_url = *normalized;
  }
  auto client = hc::Client::build(std::move(o));
  if (!client) {
    static constexpr std::array<std::string_view, 4> kTexts = {
        "Could not create the HTTP client: {}", "未能创建 HTTP 客户端：{}", "未能建立 HTTP 用戶端：{}",
        "HTTP クライアントを作成できませんでした：{}"};
    // The index is clamped to the four texts, so anything above 3 picks the last. The format
    // string is chosen at run time and escapes the compile-time check: a text with a second
    // placeholder would throw here.
    auto index = std::min<std::size_t>(core::ui_language_index(), 3);
    return fail(AppError::msg(fmt::format(fmt::runtime(kTexts[index]), client.error().display())));
  }
  return std::move(*client);
}

AppResult<hc::Client> build_http_client(upstream::EgressRoute route, const OutboundClientOptions& options) {
  auto proxy = upstream::effective_proxy_url(route);
  if (!proxy) return fail(std::move(proxy.error()));
  // Two layers are unwrapped: a failed lookup has already returned above, while an empty value
  // means the route names no proxy and the global one is asked. If that leaves the address empty
  // as well, the client connects directly.
  std::optional<std::string> address = *proxy;
  if (!address) address = net::outbound_proxy::global_proxy_url();
  return build_http_client_with_proxy(address, options);
}

}  // namespace larkspan::proxy::upstream
