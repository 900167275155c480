/*
 * Saves new auto-delegation settings and reports the state that results. One plan, resolved from
 * the normalized settings and the models on offer, drives the stored role models, the picker, the
 * role files and the task models, so these agree with each other. A failure to store the settings
 * or write the role files ends the save with an error, while a task-model failure only becomes a
 * warning in the status. The status also lists agent definitions elsewhere in Codex's
 * configuration that use a role name.
 */
#include "auto_delegation/status.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/config/files.hpp"
#include "base/toml_edit/tomlpp.hpp"
#include "codex/config/codex_config.hpp"
#include "providers/live/live.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "settings/accessors.hpp"
#include "settings/app_settings.hpp"
#include "settings/store.hpp"

namespace larkspan::auto_delegation {

namespace ad = proxy::delegation;
namespace fs = std::filesystem;

namespace {

// The agents folder itself is depth 0, so folders up to six levels below it are read and deeper
// ones are left out.
constexpr int kAgentsDepth = 6;

std::optional<std::string> read_small_file(const fs::path& path) {
  // Role files and the config are small texts.
  constexpr std::uint64_t kMaxRoleFileBytes = 8 * 1024 * 1024;
  auto text = files::read_file(path, kMaxRoleFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Walks the folders with an explicit stack. Whatever cannot be opened, read or parsed is skipped,
// so one broken file does not hide the conflicts in the others.
void scan_agent_files(std::vector<std::string>& out) {
  const auto agents = codex_config::get_codex_config_dir() / "agents";
  const auto skip = roles_dir();
  std::vector<std::pair<fs::path, int>> stack{{agents, 0}};
  while (!stack.empty()) {
    // Taken by value, since the pop destroys the element and later pushes may move the stack's
    // storage.
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A missing agents folder also ends here and simply yields no conflicts.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& path = it->path();
      // The managed role files live in this folder and must not be reported as conflicts with
      // themselves.
      if (path == skip) continue;
      std::error_code link_ec;
      // Tested before the folder check, which follows links: a link to a parent folder would
      // otherwise be walked again.
      if (it->is_symlink(link_ec)) continue;
      if (it->is_directory(link_ec)) {
        if (depth < kAgentsDepth) stack.emplace_back(path, depth + 1);
        continue;
      }
      if (path.extension() != ".toml" || !it->is_regular_file(link_ec)) continue;
      const auto text = read_small_file(path);
      if (!text) continue;
      auto parsed = toml_edit::parse_tomlpp(*text);
      if (!parsed) continue;
      const auto name = parsed.table()["name"].value<std::string>();
      if (name && ad::role_from_name(*name)) out.push_back(*name + ": " + path.string());
    }
  }
}

void scan_config_agents(std::vector<std::string>& out) {
  auto text = codex_config::read_codex_config_text();
  if (!text) return;
  auto parsed = toml_edit::parse_tomlpp(*text);
  if (!parsed) return;
  const auto* agents = parsed.table()["agents"].as_table();
  if (agents == nullptr) return;
  for (const auto& [key, value] : *agents) {
    const std::string name(key.str());
    // Plain values under [agents] are settings, not agent definitions, so only tables with a role
    // name count.
    if (value.is_table() && ad::role_from_name(name))
      out.push_back(name + ": config.toml [agents." + name + "]");
  }
}

std::optional<codex_config_write::RuntimeProvider> runtime_provider_of(
    const std::optional<app_config::Provider>& provider) {
  if (!provider) return std::nullopt;
  codex_config_write::RuntimeProvider runtime;
  switch (proxy::upstream::provider_dialect(*provider)) {
    case proxy::upstream::ProviderDialect::Chat:
      runtime.dialect = codex_config_write::ProviderDialect::ChatCompletions;
      break;
    case proxy::upstream::ProviderDialect::Anthropic:
      runtime.dialect = codex_config_write::ProviderDialect::AnthropicMessages;
      break;
    // Keeps the dialect a new record starts with.
    case proxy::upstream::ProviderDialect::Responses:
      break;
  }
  runtime.config = providers::live::string_member(provider->settings_config, "config");
  return runtime;
}

}  // namespace

std::vector<std::string> conflicting_agents() {
  std::vector<std::string> out;
  scan_agent_files(out);
  scan_config_agents(out);
  // Folder iteration has no fixed order; sorting keeps the list the same between calls.
  std::sort(out.begin(), out.end());
  return out;
}

AutoDelegationStatus build_status(database::Database& db, bool route_active,
                                  std::optional<std::string> warning) {
  AutoDelegationStatus status;
  status.settings = settings::get_auto_delegation();
  auto offered = ad::available_models(db);
  status.routable =
      offered.provider && !proxy::upstream::is_official_provider(*offered.provider) && route_active;
  const auto plan = ad::role_models(status.settings, offered.models);
  status.planner = plan.planner;
  status.roles = plan.roles;
  status.roles_dir = roles_dir().string();
  status.role_files = role_file_states(plan);
  status.picker_slug = std::string(ad::kPickerSlug);
  // With the feature off or no models on offer, the picker is not judged and stays reported as
  // current.
  if (status.settings.enabled && !offered.models.empty()) {
    const auto wanted = picker_instructions(status.settings, plan);
    status.picker_outdated = !status.settings.picker || !wanted || *status.settings.picker != *wanted;
  }
  status.runtime_policy = runtime_policy_view(settings::get_codex_runtime_policy(), plan);
  status.conflicts = conflicting_agents();
  // Moved only now because the plan and the picker check above still read the list.
  status.available_models = std::move(offered.models);
  status.warning = std::move(warning);
  return status;
}

std::expected<AutoDelegationStatus, std::string> save(database::Database& db,
                                                      const settings::AutoDelegationSettings& given,
                                                      bool route_active, const PoolAdder& add_to_pool) {
  auto next = ad::normalize_settings(given);
  // Kept as an optional, so a rollback can also return to having no stored settings.
  const auto previous = settings::get_app_settings().auto_delegation;
  auto offered = ad::available_models(db);
  // Runs before the plan is made, so that models added to the pool can take part in it. The
  // previous settings let the helper work out which models are new.
  if (next.enabled && add_to_pool) {
    add_to_pool(
        db, ad::new_pool_models(next, previous.value_or(settings::AutoDelegationSettings{}), offered.models),
        route_active);
  }
  // Read again because the pool may have just changed; the plan has to rest on the list as it is
  // now.
  offered = ad::available_models(db);
  const auto plan = ad::role_models(next, offered.models);
  // The role models and the picker both go into the settings before these are stored, so one store
  // call covers them.
  ad::store_role_models(next, plan);
  next.picker = picker_instructions(next, plan);
  if (auto stored = settings::set_auto_delegation(next); !stored) {
    return std::unexpected("保存智能分工设置失败。\n" + stored.error().display());
  }
  // The settings are already stored here, so a failed file write puts the previous ones back. If
  // that fails too, it is logged and the user still gets the file error. Models added to the pool
  // stay there.
  if (auto written = write_managed_block(next, plan); !written) {
    if (auto restored = settings::set_auto_delegation(previous); !restored) {
      spdlog::warn("[AutoDelegation] 写文件失败后回滚设置也失败: {}", restored.error().display());
    }
    return std::unexpected("写入角色文件失败，设置未保存。\n" + written.error().display());
  }
  const auto provider = runtime_provider_of(offered.provider);
  // From here on the settings and role files stand. A failure is logged and handed to the status
  // as its warning, and the save still counts as done.
  auto warning = next.enabled ? apply_task_models(plan, provider) : withdraw_task_models(plan, provider);
  if (warning) spdlog::warn("[AutoDelegation] {}", *warning);
  return build_status(db, route_active, std::move(warning));
}

}  // namespace larkspan::auto_delegation
