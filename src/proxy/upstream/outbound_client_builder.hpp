// The builder of the program's other outbound clients (model catalogues, feeds,
// capability probes, account passthrough): no system or environment proxy, no
// redirects, explicit time limits, and the proxy of the destination's egress
// route (else the global outbound proxy). A client per operation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "net/http_client/http_client.hpp"
#include "proxy/upstream/egress.hpp"

namespace larkspan::proxy::upstream {

struct OutboundClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  std::optional<std::chrono::milliseconds> tcp_keepalive;
  bool http1_only = false;
  /// Connections only to public addresses (a download an outside answer names).
  bool public_peers_only = false;
  /// Extra trust anchors (PEM file) besides the system store.
  std::optional<std::string> extra_ca_file;
  /// That file read already (`extra_ca_snapshot`): building the client opens no file.
  std::shared_ptr<const ::larkspan::http_client::CaFileRead> extra_ca_read;
};

/// The extra CA file at `path` as read on the blocking pool the first time this path was in
/// force; kept while the settings name it, so a request never reads it (a file changed in
/// place counts from the next change of the setting or start). A failed read is not kept:
/// the next request tries again, and the client build reports the failure as before.
boost::asio::awaitable<std::shared_ptr<const ::larkspan::http_client::CaFileRead>> extra_ca_snapshot(
    std::string path);

/// A fresh client, or the failure text in its final wording.
AppResult<::larkspan::http_client::Client> build_http_client(upstream::EgressRoute route,
                                                             const OutboundClientOptions& options);

/// The same with the proxy given explicitly (none: direct).
AppResult<::larkspan::http_client::Client> build_http_client_with_proxy(
    const std::optional<std::string>& proxy, const OutboundClientOptions& options);

/// A proxy address as this builder reads it ("http://" added when no scheme is
/// given, port 1080 for SOCKS5 without one); none when it cannot be used.
std::optional<std::string> normalize_outbound_proxy(std::string_view address);

}  // namespace larkspan::proxy::upstream
