// The end of a membership: withdrawn projects leave Codex's global state, and the wipe
// removes everything the workspace brought.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <system_error>

#include "base/config/atomic_write.hpp"
#include "base/config/paths.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "codex/config/codex_config.hpp"
#include "database/dao/providers.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/receive/receive.hpp"

namespace larkspan::workspace::apply {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMaxStateBytes = 256ull * 1024 * 1024;

AppResult<void> remove_projects(const fs::path& codex_home, const std::vector<std::string>& ids) {
  const auto path = codex_home / receive::kCodexStateFileName;
  std::string bytes = "{}";
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto read = codex_config::read_file_bytes(path, kMaxStateBytes);
    if (!read) return fail(AppError::msg(path.string() + " could not be read: " + read.error().display()));
    bytes = std::move(*read);
  }
  boost::system::error_code parse_error;
  auto value = json_read::parse(bytes, parse_error);
  if (parse_error) return fail(AppError::msg(path.string() + " is not valid JSON: " + parse_error.message()));
  if (!value.is_object()) return fail(AppError::msg(path.string() + " is not a JSON object"));
  auto& state = value.get_object();
  // Only what the workspace wrote goes: a user's own project under one of the ids stays,
  // with its place in the order and the threads filed under it.
  std::set<std::string> gone;
  auto* local = state.if_contains("local-projects");
  for (const auto& id : ids) {
    const auto* entry = local && local->is_object() ? local->get_object().if_contains(id) : nullptr;
    if (entry && entry->is_object() && !receive::workspace_made(entry->get_object())) {
      spdlog::warn("workspace project {} is the user's own project in Codex and stays", id);
      continue;
    }
    gone.insert(id);
    if (entry) local->get_object().erase(id);
  }
  if (auto* order = state.if_contains("project-order"); order && order->is_array()) {
    auto& array = order->get_array();
    boost::json::array kept;
    for (auto& element : array)
      if (!(element.is_string() && gone.contains(std::string(element.get_string())))) kept.push_back(element);
    array = std::move(kept);
  }
  if (auto* assignments = state.if_contains("thread-project-assignments");
      assignments && assignments->is_object()) {
    boost::json::object kept;
    for (const auto& [thread, assignment] : assignments->get_object()) {
      const auto* project =
          assignment.is_object() ? assignment.get_object().if_contains("projectId") : nullptr;
      if (project && project->is_string() && gone.contains(std::string(project->get_string()))) continue;
      kept[thread] = assignment;
    }
    assignments->get_object() = std::move(kept);
  }
  if (auto made = config::ensure_dir(path.parent_path()); !made)
    return fail(AppError::msg("workspace project dir failed: " + made.error().source));
  if (auto written = config::write_file_atomic(path, json_text::pretty(value)); !written)
    return fail(AppError::msg("workspace project write failed: " + written.error().display()));
  return {};
}

}  // namespace

fs::path workspace_extension_dir(const fs::path& codex_home) {
  return codex_home / "memories" / "extensions" / "larkspan-workspace";
}

bool remove_projects_from_codex(const fs::path& codex_home, const std::vector<std::string>& ids) {
  if (ids.empty()) return true;
  if (auto removed = remove_projects(codex_home, ids); !removed) {
    spdlog::warn("workspace projects were not removed from Codex: {}", removed.error().display());
    return false;
  }
  return true;
}

void retry_pending_project_removals(const fs::path& data_dir, const fs::path& codex_home) {
  auto state = workspace_state::load_state(data_dir);
  if (state.pending_project_removals.empty()) return;
  if (receive::chatgpt_control().is_running()) return;
  if (!remove_projects_from_codex(codex_home, state.pending_project_removals)) return;
  state.pending_project_removals.clear();
  (void)workspace_state::save_state(data_dir, state);
}

bool reclaim_marker_exists(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(data_dir / kReclaimMarkerName, ec);
}

AppResult<void> clear_connection_files(database::Database& db, const fs::path& data_dir,
                                       const fs::path& codex_home) {
  auto state = workspace_state::load_state(data_dir);
  std::vector<std::string> projects = state.pending_project_removals;
  for (const auto& id : state.applied_project_ids) workspace_state::insert_id(projects, id);
  std::sort(projects.begin(), projects.end());
  projects.erase(std::unique(projects.begin(), projects.end()), projects.end());
  // While ChatGPT runs it would overwrite its state: the removal waits. Otherwise it is made
  // now, once: whatever it returns, a wipe keeps nothing for later.
  std::vector<std::string> kept;
  if (receive::chatgpt_control().is_running()) {
    kept = projects;
  } else {
    (void)remove_projects_from_codex(codex_home, projects);
  }
  std::error_code ignored;
  fs::remove_all(workspace_extension_dir(codex_home), ignored);
  {
    std::lock_guard lock(receive::inbox_lock());
    fs::remove(data_dir / receive::kInboxFileName, ignored);
  }
  fs::remove(data_dir / kChannelsFileName, ignored);
  fs::remove(data_dir / kOverlayFileName, ignored);
  roll_back_policy_edits(data_dir, codex_home, {}, true, &db);
  fs::remove(data_dir / kReclaimMarkerName, ignored);
  if (auto all = database::dao::providers::get_all_providers(db, "codex")) {
    for (const auto& [id, provider] : *all)
      if (id.size() >= 10 && id.starts_with(kChannelPrefix))
        (void)database::dao::providers::delete_provider(db, "codex", id);
  }
  PersistedState fresh;
  fresh.pending_project_removals = std::move(kept);
  fresh.last_sync_at = workspace_state::utc_now_text();
  return workspace_state::save_state(data_dir, fresh);
}

}  // namespace larkspan::workspace::apply
