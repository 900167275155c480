#include "providers/takeover/quorvel_entry.hpp"

#include <boost/json.hpp>

#include "codex/config/quorvel_mcp_entry.hpp"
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
  // The entry is the program's own: it goes into the live file only, never into the backup, which
  // holds the user's file for the end of the takeover.
  if (*updated == *text) return {};
  snapshot->as_object()["config"] = boost::json::string(*updated);
  return write_live_snapshot(*snapshot, false);
}

}  // namespace larkspan::providers::takeover
