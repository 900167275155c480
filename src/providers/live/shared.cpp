/*
 * Adapts the settings, the database and the proxy's dialect detection to the types that live
 * writes and the proxy service take. The functions keep no state of their own, and those that read
 * the database pass its failure on as the result's error. The copying string lookup goes through
 * the viewing one, so both accept the same members.
 */
#include <boost/json.hpp>

#include "database/dao/mcp.hpp"
#include "database/dao/providers.hpp"
#include "providers/live/live.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "settings/accessors.hpp"

namespace larkspan::providers::live {

AppResult<std::optional<std::string>> resolve_current_provider_id(database::Database& db) {
  // The callbacks hold `db` by reference, so the lookup must not outlive this call.
  settings::CodexProviderLookup lookup{
      .exists =
          [&db](const std::string& id) { return database::dao::providers::provider_exists(db, id, "codex"); },
      .current = [&db] { return database::dao::providers::get_current_provider_id(db, "codex"); },
  };
  return settings::resolve_current_provider_codex(lookup);
}

codex_config_write::AppManagedSettings app_managed_settings() {
  // The same settings every other write of config.toml lays down: the workspace's policy
  // overlay and the Computer History pause included.
  return codex_config_write::app_managed_settings_from_store();
}

codex_live::CatalogDialect provider_dialect(const app_config::Provider& provider) {
  // There is no default case: a dialect added to the proxy's enum leaves the switch and counts as
  // Responses until it gets its own case.
  switch (larkspan::proxy::upstream::provider_dialect(provider)) {
    case larkspan::proxy::upstream::ProviderDialect::Chat:
      return codex_live::CatalogDialect::Chat;
    case larkspan::proxy::upstream::ProviderDialect::Anthropic:
      return codex_live::CatalogDialect::Anthropic;
    case larkspan::proxy::upstream::ProviderDialect::Responses:
      break;
  }
  return codex_live::CatalogDialect::Responses;
}

std::optional<std::string_view> string_member_view(const boost::json::value& value, std::string_view key) {
  const auto* obj = value.if_object();
  if (!obj) return std::nullopt;
  const auto* member = obj->if_contains(key);
  // An empty string still counts as present: {"config": ""} gives an empty view, {"config": 5}
  // gives nothing.
  if (!member || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string().data(), member->as_string().size());
}

std::optional<std::string> string_member(const boost::json::value& value, std::string_view key) {
  if (const auto member = string_member_view(value, key)) return std::string(*member);
  return std::nullopt;
}

AppResult<std::vector<std::string>> mcp_server_ids(database::Database& db) {
  auto servers = database::dao::mcp::get_all_mcp_servers(db);
  // A failed read must not look like an empty list, which means no server is stored.
  if (!servers) return fail(servers.error());
  std::vector<std::string> ids;
  for (const auto& [id, server] : *servers) ids.push_back(id);
  return ids;
}

}  // namespace larkspan::providers::live
