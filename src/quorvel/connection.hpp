// Which connection a judge call uses: the own gateway key, else the workspace's
// decision service (from `workspace-channels.json`, read afresh on the blocking pool
// for every call), else the current Codex provider as a relay when its model list
// names a Quorvel model. The quick answers on the request path (is the judge there,
// which health record) take the last reading instead and never block. Each
// connection has a health key. Never logs a key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "settings/app_config/provider.hpp"

namespace larkspan::quorvel {

/// The judge's decision API over a key of the user or of the workspace.
struct OfficialConnection {
  std::string base_url;  // normalized: no trailing "/", no trailing "/v1"
  std::string api_key;   // a secret
  std::string model;
};

/// The current Codex provider as the judge's gateway.
struct RelayConnection {
  app_config::Provider provider;
  std::string model;
  std::string base_url;
  std::string api_key;  // a secret
};

using QuorvelConnection = std::variant<OfficialConnection, RelayConnection>;

inline constexpr std::string_view kWorkspaceChannelsFile = "workspace-channels.json";

std::string health_key(const QuorvelConnection& connection);

/// The connection of the own-key settings alone.
std::optional<OfficialConnection> own_key_connection();
/// The workspace decision service as last read from its file. Never blocks: the file is
/// read again in the background once that reading is 5 s old.
std::optional<OfficialConnection> workspace_connection();
/// Own key first, then the workspace decision service as last read (never blocks).
std::optional<OfficialConnection> official_connection();

/// Reads `workspace-channels.json` now (blocking: start-up, commands, tests) and
/// keeps what it found. A missing or unreadable file means no decision service.
void refresh_workspace_services();
/// The workspace decision service of the file as it is now (blocking); kept as the last reading.
std::optional<OfficialConnection> read_workspace_connection();
/// The workspace decision service of a file text (pure).
std::optional<OfficialConnection> workspace_service_of(std::string_view text);

/// The Quorvel model the provider's model list names ("…quorvel-latest" first, then byte order).
std::optional<std::string> listed_quorvel_model(const app_config::Provider& provider);
/// The current Codex provider as the judge's relay, or "No Quorvel model is available
/// on this connection", "Quorvel AI gateway URL is unavailable", "Quorvel AI gateway
/// credentials are unavailable".
std::expected<QuorvelConnection, std::string> relay_connection(const app_config::Provider& provider);
/// The connection for the current Codex provider with the workspace decision service as
/// last read (never blocks): for health keys and status, not for a call.
std::expected<QuorvelConnection, std::string> connection_for(const app_config::Provider& provider);
/// The health key of the provider's connection, or none (as `connection_for`).
std::optional<std::string> resolve_connection(const app_config::Provider& provider);

/// The official connection a judge call uses now: the own key, else the workspace decision
/// service read from its file on the blocking pool.
boost::asio::awaitable<std::optional<OfficialConnection>> official_connection_for_call();
/// The connection a judge call uses now: `official_connection_for_call`, else the relay.
boost::asio::awaitable<std::expected<QuorvelConnection, std::string>> connection_for_call(
    const app_config::Provider& provider);

}  // namespace larkspan::quorvel
