#include "providers/takeover/quorvel_entry.hpp"

#include <boost/json.hpp>

#include "base/support/json_read.hpp"
#include "codex/config/quorvel_mcp_entry.hpp"
#include "database/dao/proxy.hpp"
#include "providers/live/live.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"

namespace larkspan::providers::takeover {

bool quorvel_entry_wanted(const app_config::Provider& provider) {
  return larkspan::proxy::quorvel::current_settings().mcp_enabled &&
         larkspan::proxy::quorvel::is_available(provider);
}

codex_live::TakeoverMcpSteps quorvel_takeover_steps(const app_config::Provider& provider) {
  codex_live::TakeoverMcpSteps steps;
  steps.quorvel = [](std::string_view text, std::optional<std::string_view> url) {
    return codex_config::sync_quorvel_mcp_entry(text, url);
  };
  steps.quorvel_enabled = quorvel_entry_wanted(provider);
  return steps;
}

namespace {

/// The same entry in the takeover backup's text, which a hot switch and the restore
/// write back into Codex's configuration.
AppResult<void> update_backup_entry(ProxyService& service, const std::optional<std::string>& url) {
  auto backup = database::dao::proxy::get_live_backup(service.db(), "codex");
  if (!backup) return fail(AppError::msg("Failed to read the takeover backup: " + backup.error().display()));
  if (!*backup) return {};
  boost::system::error_code ec;
  auto parsed = json_read::parse((*backup)->original_config, ec);
  if (ec || !parsed.is_object())
    return fail(AppError::msg("Failed to read the takeover backup: not a JSON object"));
  auto text = providers::live::string_member(parsed, "config");
  if (!text) return {};
  auto updated = codex_config::sync_quorvel_mcp_entry(*text, url);
  if (!updated) return fail(std::move(updated.error()));
  if (*updated == *text) return {};
  parsed.as_object()["config"] = boost::json::string(*updated);
  return database::dao::proxy::save_live_backup(service.db(), "codex", boost::json::serialize(parsed));
}

}  // namespace

AppResult<void> update_live_quorvel_entry(ProxyService& service, const std::function<bool()>& wanted) {
  auto guard = lock_codex_switch(service);
  if (!guard) return {};
  auto status = get_takeover_status(service);
  if (!status || !status->codex || !is_server_running(service)) return {};
  auto snapshot = read_codex_config_toml();
  if (!snapshot)
    return fail(AppError::msg("Failed to read the live Codex config: " + snapshot.error().display()));
  auto text = providers::live::string_member(*snapshot, "config");
  if (!text) return {};
  std::optional<std::string> url;
  if (wanted()) {
    auto address = build_takeover_base_url(service);
    if (!address) return fail(std::move(address.error()));
    auto credential = get_route_credential(service);
    if (!credential) return fail(std::move(credential.error()));
    url = join_takeover_url(*address, *credential);
  }
  auto updated = codex_config::sync_quorvel_mcp_entry(*text, url);
  if (!updated) return fail(std::move(updated.error()));
  if (*updated != *text) {
    snapshot->as_object()["config"] = boost::json::string(*updated);
    if (auto written = write_live_snapshot(*snapshot, false); !written) return written;
  }
  return update_backup_entry(service, url);
}

}  // namespace larkspan::providers::takeover
