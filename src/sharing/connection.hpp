// The sharing connection of a model connection: where its configuration lives, the
// `SharingConfig` record, the load that finds, creates, claims or migrates it, the origin
// rule, and the start of a Codex app-server for sharing. Called by host control and the
// sharing commands. Blocking (files, child start): async callers use the blocking pool.
#pragma once

#include <boost/json/value.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codex/app_server/native_runtime.hpp"
#include "sharing/errors.hpp"

namespace larkspan::sharing {

/// An explicit model gateway for guest turns.
struct GatewaySettings {
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::map<std::string, std::string> headers;
};

struct SharingConfig {
  std::filesystem::path path;
  std::string origin;
  std::string owner_token;
  std::optional<std::string> host_id;
  /// Set only on a claimed legacy root configuration.
  std::optional<std::string> owner_id;
  std::optional<std::filesystem::path> codex_path;
  std::optional<std::string> model;
  std::optional<GatewaySettings> gateway;
};

/// No sharing connection exists for the current model connection.
struct NotConfigured {};

/// What loading the connection gave: not configured, a failure, or the connection.
using LoadOutcome = std::variant<NotConfigured, SharingError, SharingConfig>;

}  // namespace larkspan::sharing

namespace larkspan::sharing {

inline constexpr std::string_view kIdentityPrefix = "lks1.";

/// `LARKSPAN_SHARING_CONFIG` when set and not empty, else ~/.config/larkspan-sharing/config.json.
std::filesystem::path sharing_config_file();
/// The normalised origin, or "Sharing origin must be an HTTPS origin".
SharingResult<std::string> check_sharing_origin(std::string_view text);
/// "lks1." and 64 lower-case hexadecimal digits.
bool is_connection_identity(std::string_view text);
/// 36 characters, each "-", a digit or "a" to "f".
bool is_host_id(std::string_view text);
std::optional<GatewaySettings> parse_gateway_settings(const boost::json::value* member);
/// "codexPath", "model" and "gateway" of a root file, when present and not null.
boost::json::object carried_connection_keys(const boost::json::value& root);

/// One configuration file: not configured when missing, else checked.
LoadOutcome read_sharing_file(const std::filesystem::path& path,
                              const std::optional<std::string>& expected_token);
/// The connection of `identity` (none: not configured), creating or migrating its files.
LoadOutcome load_sharing_config(const std::optional<std::string>& identity,
                                const std::filesystem::path& root);

/// The status identity: owner id, else host id, else "legacy".
std::string status_identity(const SharingConfig& connection);

/// A running Codex app-server for sharing: the connection's `codexPath` or the discovered tool.
SharingResult<std::unique_ptr<codex_app_server::NativeRuntime>> native_runtime(
    const std::optional<std::filesystem::path>& codex_path,
    const std::vector<codex_app_server::OverrideEntry>& overrides,
    const std::vector<codex_app_server::EnvEntry>& environment);

}  // namespace larkspan::sharing
