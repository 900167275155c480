// The member's actions on launches: the list, decline or dismiss, and the folder choice.
#include "workspace/launch/launch.hpp"
#include "workspace/launch/store_update.hpp"

namespace larkspan::workspace::launch {
namespace fs = std::filesystem;

std::vector<LaunchView> list_launches(const fs::path& data_dir) {
  std::lock_guard lock(store_lock());
  const auto store = load_launches(data_dir);
  const auto now = Clock::now();
  std::vector<LaunchView> views;
  for (const auto& [id, record] : store.launches) {
    const bool listed = (is_pending(record.state) && record.request.expires_at.at > now) ||
                        (record.state == LaunchState::Failed && !record.dismissed);
    if (listed) views.push_back(launch_view(store, record));
  }
  return views;
}

LaunchResult<std::optional<std::string>> dismiss_launch(const fs::path& data_dir,
                                                        const std::string& launch_id) {
  std::optional<std::string> project_id;
  auto updated = update_store(data_dir, [&](LaunchStore& store) {
    auto found = store.launches.find(launch_id);
    if (found == store.launches.end()) return;
    auto& record = found->second;
    if (record.state == LaunchState::Failed) {
      record.dismissed = true;
    } else if (is_pending(record.state)) {
      if (record.state == LaunchState::Opening && launch_is_opening(launch_id)) return;
      record.state = LaunchState::Declined;
      record.report = PendingReport{LaunchReportStatus::Declined, "the member chose not now"};
      record.updated_at = Time{Clock::now()};
    } else {
      return;
    }
    if (!record.request.project_id.empty()) project_id = record.request.project_id;
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return project_id;
}

LaunchResult<LaunchView> choose_launch_folder(const fs::path& data_dir, const std::string& launch_id,
                                              const std::string& folder, const fs::path& codex_home,
                                              bool chatgpt_running) {
  std::optional<LaunchResult<LaunchView>> result;
  auto updated = update_store(data_dir, [&](LaunchStore& store) {
    auto found = store.launches.find(launch_id);
    if (found == store.launches.end() || !is_pending(found->second.state)) {
      result = std::unexpected(std::string("This launch is no longer waiting."));
      return;
    }
    auto& record = found->second;
    store.folders[record.request.project_id] = folder;
    if (record.state == LaunchState::FolderMissing) {
      const auto now = Clock::now();
      const auto context = folder_status(store, codex_home, record.request.project_id, chatgpt_running, now);
      apply_transition(record, next_transition(record, context), now);
    }
    result = launch_view(store, record);
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return std::move(*result);
}

}  // namespace larkspan::workspace::launch
