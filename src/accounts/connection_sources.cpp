#include "accounts/connection_sources.hpp"

#include <spdlog/spdlog.h>

#include "accounts/connection_provision.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "database/dao/providers.hpp"
#include "net/egress/binding.hpp"
#include "service_identity/auth_sync.hpp"
#include "service_identity/device_key.hpp"
#include "service_identity/origins.hpp"
#include "service_identity/provision.hpp"

namespace larkspan::accounts {
namespace {

/// The managed provider's key in its stored settings, none without the provider.
AppResult<std::optional<std::string>> managed_provider_key(database::Database& db) {
  auto provider = database::dao::providers::get_provider_by_id(db, kManagedProviderId, "codex");
  if (!provider) return fail(std::move(provider.error()));
  if (!*provider) return std::optional<std::string>();
  // Stored providers keep their key as the bearer token of their config text.
  const auto* settings = (*provider)->settings_config.if_object();
  const auto* config = settings ? settings->if_contains("config") : nullptr;
  if (!config || !config->is_string()) return std::optional<std::string>();
  return codex_config::get_provider_bearer_token(std::string_view(config->get_string()));
}

std::optional<net::egress::ManagedConnection> egress_connection() {
  auto connection = service_identity::auth_sync::load_managed_connection();
  if (!connection) {
    spdlog::warn("[lk-dev] 读取托管连接失败: {}", connection.error().display());
    return std::nullopt;
  }
  if (!*connection) return std::nullopt;
  auto receipt = codex_login_cache::read_vault_record(codex_login_cache::get_receipt_path());
  if (!receipt || !*receipt) return std::nullopt;
  net::egress::ManagedConnection out;
  out.claim_id = (*receipt)->claim_id;
  out.credential_id = (*receipt)->credential_id;
  out.service_url = (*connection)->service_origin;
  out.credential = (*connection)->credential;
  if (const auto& snapshot = (*receipt)->credential_snapshot; snapshot && snapshot->api_key) {
    out.sync = net::egress::TunnelCredentials{snapshot->control_plane_origin, *snapshot->api_key};
  }
  if (auto origins = service_identity::provision::control_plane_origin()) out.console_origins = *origins;
  out.is_service_url = [](std::string_view url) { return service_identity::origins::is_service_url(url); };
  out.sign = [credential = out.credential](std::string_view method, std::string_view url,
                                           std::string_view body) {
    return service_identity::device_key::signature_headers(method, url, credential, body);
  };
  out.observe_reply = [](unsigned status, std::string_view body) {
    service_identity::device_key::observe_response(static_cast<std::uint16_t>(status), {}, body);
  };
  out.reconnect_required = service_identity::device_key::reconnect_required_state().has_value();
  return out;
}

}  // namespace

void install_connection_sources(std::shared_ptr<database::Database> db) {
  service_identity::auth_sync::set_provider_key_source([db]() -> AppResult<std::optional<std::string>> {
    if (!db) return std::optional<std::string>();
    return managed_provider_key(*db);
  });
  net::egress::set_managed_connection_source(egress_connection);
  service_identity::auth_sync::set_service_client_source(&service_http_client);
}

}  // namespace larkspan::accounts
