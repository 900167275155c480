// Mission control's and the local command-line agents' entries in Codex's live
// configuration: the takeover step that writes them with the provider section, their
// update when the switch changes, and the presence check. The text edits are
// codex_config's; the switches come from the caller (or, for the takeover, from the
// probes the features set on the service).
#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "codex/config/local_cli_mcp_entry.hpp"
#include "codex/config/mission_hooks.hpp"
#include "providers/takeover/local_cli_link.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "providers/takeover/quorvel_entry.hpp"

namespace larkspan::providers::takeover {

namespace json = boost::json;

void ProxyService::set_mission_switch(std::function<bool()> is_enabled) {
  std::lock_guard guard(routes_mutex_);
  mission_switch_ = std::move(is_enabled);
}

bool ProxyService::mission_enabled() const {
  std::function<bool()> probe;
  {
    std::lock_guard guard(routes_mutex_);
    probe = mission_switch_;
  }
  return probe && probe();
}

codex_live::TakeoverMcpSteps takeover_mcp_steps(ProxyService& service, const app_config::Provider& provider) {
  auto steps = quorvel_takeover_steps(provider);
  steps.mission = [](std::string_view text, std::optional<std::string_view> url) {
    return codex_config::mission_hooks::install(text, url);
  };
  steps.mission_enabled = service.mission_enabled();
  if (const auto link = local_cli_link(); link.any_enabled) {
    steps.local_cli = [](std::string_view text, std::optional<std::string_view> url) {
      return codex_config::install_mcp_entry(text, url);
    };
    steps.local_cli_enabled = link.any_enabled();
    steps.local_cli_connected = link.mark_connected;
  }
  return steps;
}

AppResult<bool> update_live_mission_entries(ProxyService& service, bool enabled) {
  auto guard = lock_codex_switch(service);
  if (!guard) return false;
  auto status = get_takeover_status(service);
  if (!status || !status->codex) return false;
  if (!is_server_running(service)) return false;
  std::optional<std::string> base_url;
  if (enabled) {
    auto address = build_takeover_base_url(service);
    if (!address) return fail(std::move(address.error()));
    auto credential = get_route_credential(service);
    if (!credential) return fail(std::move(credential.error()));
    base_url = join_takeover_url(*address, *credential);
  }
  auto snapshot = read_codex_config_toml();
  if (!snapshot) return fail(std::move(snapshot.error()));
  auto* object = snapshot->if_object();
  const auto* text_value = object ? object->if_contains("config") : nullptr;
  if (text_value == nullptr || !text_value->is_string()) return false;
  const std::string text(text_value->get_string());
  auto updated = codex_config::mission_hooks::install(
      text, base_url ? std::optional<std::string_view>(*base_url) : std::nullopt);
  if (!updated) return fail(AppError::msg(updated.error().display()));
  const bool installed = codex_config::mission_hooks::is_installed(*updated);
  if (*updated != text) {
    (*object)["config"] = json::string(*updated);
    if (auto written = write_live_snapshot(*snapshot, false); !written) {
      return fail(AppError::msg(written.error().display()));
    }
  }
  return installed;
}

bool check_mission_hooks_present() {
  auto snapshot = read_codex_config_toml();
  if (!snapshot) return false;
  const auto* object = snapshot->if_object();
  const auto* text = object ? object->if_contains("config") : nullptr;
  if (text == nullptr || !text->is_string()) return false;
  return codex_config::mission_hooks::is_installed(text->get_string());
}

}  // namespace larkspan::providers::takeover
