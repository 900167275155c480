#include "sharing/connection.hpp"

#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/support/crypto.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "base/support/this_machine.hpp"
#include "codex/cli/discovery.hpp"
#include "codex/config/codex_config.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/upstream/egress.hpp"
#include "settings/origin.hpp"
#include "sharing/build_settings.hpp"
#include "sharing/json_fields.hpp"
#include "sharing/state_files.hpp"

namespace larkspan::sharing {
namespace {

constexpr std::string_view kBadOrigin = "Sharing origin must be an HTTPS origin";
constexpr std::string_view kInvalidConnection = "Sharing connection configuration is invalid";

/// Held while a connection's configuration is looked up, created or migrated.
std::mutex& sharing_config_lock() {
  static std::mutex lock;
  return lock;
}

/// The last Codex tool found for sharing.
struct CodexCliCache {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};
CodexCliCache& codex_cli_cache() {
  static CodexCliCache cache;
  return cache;
}

std::string new_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

/// The new connection file: origin, owner token, host id, then the carried keys.
boost::json::object new_connection_object(std::string_view identity, const boost::json::object& carried) {
  boost::json::object out;
  out["origin"] = build_settings()->default_origin;
  out["ownerToken"] = identity;
  out["hostId"] = new_uuid();
  for (const auto& [key, value] : carried) out[key] = value;
  return out;
}

enum class FileRead { Missing, Unreadable, NotJson, Json };

FileRead read_bytes_as_json(const std::filesystem::path& path) {
  auto bytes = files::read_file(path, kMaxSharingFileBytes);
  if (!bytes)
    return bytes.error().fault == files::ReadFault::Missing ? FileRead::Missing : FileRead::Unreadable;
  boost::system::error_code ec;
  json_read::parse(*bytes, ec);
  return ec ? FileRead::NotJson : FileRead::Json;
}

/// Writes the connection file when missing; a damaged one is renamed aside and written anew.
SharingResult<void> create_connection_file(const std::filesystem::path& file, std::string_view identity,
                                           const boost::json::object& carried) {
  if (auto written = write_state_atomic(file, new_connection_object(identity, carried)); !written)
    return written;
  if (read_bytes_as_json(file) != FileRead::NotJson) return {};
  const auto aside = std::filesystem::path(file.string() + ".corrupt-" + new_uuid());
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  if (ec) {
    spdlog::warn("[sharing] could not back up the corrupt file ({}): {}", text::lossy_utf8(file.string()),
                 ec.message());
    return std::unexpected(error("Cannot write local sharing state"));
  }
  spdlog::warn("[sharing] the connection configuration was corrupt; moved it to {} and recreated it",
               text::lossy_utf8(aside.string()));
  return write_state_atomic(file, new_connection_object(identity, carried));
}

}  // namespace

std::filesystem::path sharing_config_file() {
  if (const char* value = std::getenv("LARKSPAN_SHARING_CONFIG"); value != nullptr && *value != '\0') {
    return std::filesystem::path(value);
  }
  return ::larkspan::config::get_home_dir() / ".config" / "larkspan-sharing" / "config.json";
}

SharingResult<std::string> check_sharing_origin(std::string_view text) {
  auto url = ::larkspan::settings::parse_bare_origin(text);
  const bool loopback = url && this_machine::is_named_loopback(url->host);
  if (!url || (url->scheme != "https" && !loopback)) return std::unexpected(error(std::string(kBadOrigin)));
  return url->origin();
}

bool is_connection_identity(std::string_view text) {
  if (text.size() != 69 || !text.starts_with(kIdentityPrefix)) return false;
  for (char c : text.substr(kIdentityPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_host_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (char c : text) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<GatewaySettings> parse_gateway_settings(const boost::json::value* member) {
  if (member == nullptr) return std::nullopt;
  auto url = string_member(*member, "url");
  if (!url) return std::nullopt;
  GatewaySettings gateway;
  gateway.url = std::move(*url);
  gateway.api_key = string_member(*member, "apiKey");
  gateway.model = string_member(*member, "model");
  if (const auto* headers = member->get_object().if_contains("headers");
      headers != nullptr && headers->is_object()) {
    for (const auto& [name, value] : headers->get_object()) {
      if (value.is_string()) gateway.headers.emplace(std::string(name), std::string(value.get_string()));
    }
  }
  return gateway;
}

boost::json::object carried_connection_keys(const boost::json::value& root) {
  boost::json::object carried;
  const auto* object = root.if_object();
  if (object == nullptr) return carried;
  for (std::string_view key : {"codexPath", "model", "gateway"}) {
    const auto* member = object->if_contains(key);
    if (member != nullptr && !member->is_null()) carried[key] = *member;
  }
  return carried;
}

LoadOutcome read_sharing_file(const std::filesystem::path& path,
                              const std::optional<std::string>& expected_token) {
  auto bytes = files::read_file(path, kMaxSharingFileBytes);
  if (!bytes) {
    if (bytes.error().fault == files::ReadFault::Missing) return NotConfigured{};
    return error("Cannot read sharing configuration");
  }
  boost::system::error_code ec;
  const auto value = json_read::parse(*bytes, ec);
  if (ec) return error("Sharing configuration is not valid JSON");
  auto origin = check_sharing_origin(string_member(value, "origin").value_or(""));
  if (!origin) return origin.error();
  auto token = string_member(value, "ownerToken");
  if (!token || utf16_length(*token) < 24) return error("Sharing owner token is missing or too short");
  SharingConfig connection;
  connection.path = path;
  connection.origin = std::move(*origin);
  connection.owner_token = std::move(*token);
  connection.host_id = string_member(value, "hostId");
  if (expected_token) {
    if (connection.owner_token != *expected_token || !connection.host_id ||
        !is_host_id(*connection.host_id)) {
      return error(std::string(kInvalidConnection));
    }
  }
  if (auto codex = string_member(value, "codexPath")) connection.codex_path = std::filesystem::path(*codex);
  connection.model = string_member(value, "model");
  if (const auto* object = value.if_object())
    connection.gateway = parse_gateway_settings(object->if_contains("gateway"));
  return connection;
}

LoadOutcome load_sharing_config(const std::optional<std::string>& identity,
                                const std::filesystem::path& root) {
  if (!identity) return NotConfigured{};
  if (!is_connection_identity(*identity)) return error("Invalid sharing connection");
  std::unique_lock lock(sharing_config_lock());
  const std::string owner_id = crypto::sha256_hex(*identity);
  const auto root_folder = root.has_parent_path() ? root.parent_path() : std::filesystem::path();
  const auto folder = root_folder / "connections" / owner_id;
  const auto file = folder / "config.json";

  auto root_read = read_sharing_file(root, std::nullopt);
  if (auto* failure = std::get_if<SharingError>(&root_read)) return *failure;
  std::optional<SharingConfig> retiring;
  boost::json::object carried;
  if (auto* root_config = std::get_if<SharingConfig>(&root_read)) {
    if (root_config->origin == build_settings()->retired_origin) {
      auto plain = read_json_file(root, boost::json::object{});
      if (!plain) return plain.error();
      carried = carried_connection_keys(*plain);
      retiring = *root_config;
    } else if (!root_config->owner_token.starts_with(kIdentityPrefix)) {
      // A legacy configuration: the first connection to claim it keeps it.
      const auto marker = path_in_dir(root, "legacy-connection.json");
      if (auto written = write_state_atomic(marker, boost::json::object{{"ownerId", owner_id}}); !written) {
        return written.error();
      }
      auto claim = read_json_file(marker, boost::json::object{});
      if (!claim) return claim.error();
      if (string_member(*claim, "ownerId") == owner_id) {
        root_config->owner_id = owner_id;
        return *root_config;
      }
    }
  }
  if (auto created = create_connection_file(file, *identity, carried); !created) return created.error();
  if (retiring) {
    for (std::string_view name : {"links.json", "state.json", "legacy-connection.json"}) {
      if (auto removed = remove_retired_file(path_in_dir(root, name)); !removed) return removed.error();
    }
    if (auto removed = remove_retired_file(root); !removed) return removed.error();
  }
  auto current = read_sharing_file(file, std::nullopt);
  if (auto* failure = std::get_if<SharingError>(&current)) return *failure;
  if (auto* existing = std::get_if<SharingConfig>(&current);
      existing != nullptr && existing->origin == build_settings()->retired_origin) {
    if (existing->owner_token != *identity || !existing->host_id || !is_host_id(*existing->host_id)) {
      return error(std::string(kInvalidConnection));
    }
    auto plain = read_json_file(file, boost::json::object{});
    if (!plain) return plain.error();
    if (auto* object = plain->if_object()) (*object)["origin"] = build_settings()->default_origin;
    for (std::string_view name : {"links.json", "state.json"}) {
      if (auto removed = remove_retired_file(path_in_dir(file, name)); !removed) return removed.error();
    }
    if (auto saved = save_state_file(file, *plain); !saved) return saved.error();
  }
  lock.unlock();
  return read_sharing_file(file, *identity);
}

std::string status_identity(const SharingConfig& connection) {
  if (connection.owner_id) return *connection.owner_id;
  if (connection.host_id) return *connection.host_id;
  return "legacy";
}

SharingResult<std::unique_ptr<codex_app_server::NativeRuntime>> native_runtime(
    const std::optional<std::filesystem::path>& codex_path,
    const std::vector<codex_app_server::OverrideEntry>& overrides,
    const std::vector<codex_app_server::EnvEntry>& environment) {
  std::filesystem::path program;
  if (codex_path) {
    program = *codex_path;
  } else {
    auto& cache = codex_cli_cache();
    std::lock_guard lock(cache.mutex);
    std::error_code ec;
    if (cache.path && std::filesystem::is_regular_file(*cache.path, ec)) {
      program = *cache.path;
    } else {
      auto discovery = codex_cli::discover_codex_cli(codex_config::get_codex_config_dir());
      if (!discovery.found) {
        return std::unexpected(
            error(codex_cli::codex_cli_missing_message(discovery.tried, proxy::core::current_ui_language())));
      }
      spdlog::info("[sharing] native runtime uses {} (codex {})",
                   text::lossy_utf8(discovery.found->path.string()), discovery.found->version);
      cache.path = discovery.found->path;
      program = discovery.found->path;
    }
  }
  auto started =
      codex_app_server::start_runtime(program, overrides, environment, proxy::upstream::codex_child_env());
  if (!started) return std::unexpected(from_native(started.error()));
  return std::move(*started);
}

}  // namespace larkspan::sharing
