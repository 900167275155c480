// The recorded outcome of a sync round and the live status the user interface shows.
#include <spdlog/spdlog.h>

#include "base/support/text.hpp"
#include "codex/collect/codex_collect.hpp"
#include "codex/config/codex_config.hpp"
#include "service_identity/auth_sync.hpp"
#include "service_identity/device_key.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/receive/receive.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::apply {

std::string clean_error_text(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (c == '\n') c = ' ';
  std::string cut = service::cut_chars(line, 240);
  const std::string lower = text::ascii_lower(cut);
  if (lower.find("sk-") != std::string::npos || lower.find("lk-sync-") != std::string::npos)
    return "workspace sync failed";
  if (cut.find("Bearer ") != std::string::npos) return "workspace sync failed";
  return cut;
}

WorkspaceStatus persist_sync_status(const std::filesystem::path& data_dir, WorkspaceStatus status,
                                    const std::optional<std::string>& error) {
  status.last_sync_at = workspace_state::utc_now_text();
  if (error && !error->empty())
    status.last_error = clean_error_text(*error);
  else
    status.last_error.reset();
  status.configured = true;
  auto state = workspace_state::load_state(data_dir);
  workspace_state::set_status(state, status);
  if (auto saved = workspace_state::save_state(data_dir, state); !saved)
    spdlog::warn("workspace status persist failed: {}", saved.error().display());
  return status;
}

std::optional<std::string> policy_string(const std::map<std::string, boost::json::value>& policy,
                                         std::string_view key) {
  auto it = policy.find(std::string(key));
  if (it == policy.end() || !it->second.is_string()) return std::nullopt;
  const auto trimmed = service::trim_unicode(it->second.get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

/// The inbox as the status shows it; ids Codex now lists under some host leave
/// `awaitingImport` (the pruned inbox is saved).
std::optional<workspace_state::ReceiveSummary> receive_summary(const std::filesystem::path& data_dir) {
  std::lock_guard lock(receive::inbox_lock());
  auto inbox = receive::load_inbox(data_dir);
  const auto state =
      receive::read_codex_state(codex_config::get_codex_config_dir() / receive::kCodexStateFileName);
  if (const auto* hosts = state.if_contains("app-server-project-id-by-legacy-project-id-by-host");
      hosts && hosts->is_object()) {
    std::set<std::string> published;
    for (const auto& [host, ids] : hosts->get_object())
      if (ids.is_object())
        for (const auto& [id, value] : ids.get_object()) published.insert(std::string(id));
    const auto before = inbox.awaiting_import.size();
    std::erase_if(inbox.awaiting_import, [&](const std::string& id) { return published.contains(id); });
    if (inbox.awaiting_import.size() != before) (void)receive::save_inbox(data_dir, inbox);
  }
  const auto names = receive::local_project_names(state);
  workspace_state::ReceiveSummary summary;
  for (const auto& [id, project] : inbox.projects) summary.projects.push_back(project.name);
  for (const auto& [id, thread] : inbox.threads) {
    if (thread.codex_thread_id && thread.opening_turn_done)
      summary.threads.push_back(receive::display_name(thread));
    if (receive::failed(thread)) summary.failed.push_back(receive::display_name(thread));
    if (receive::preparing(thread)) ++summary.preparing;
    if (!summary.last_error && thread.last_error) summary.last_error = thread.last_error;
  }
  for (const auto& id : inbox.awaiting_import) {
    auto named = names.find(id);
    summary.awaiting_import.push_back(named != names.end() ? named->second : id);
  }
  summary.ids = codex_collect::project_labels(inbox.projects);
  for (const auto& [id, thread] : inbox.threads) summary.ids.push_back("thread:" + id);
  if (summary.projects.empty() && summary.threads.empty() && summary.failed.empty() &&
      summary.awaiting_import.empty() && summary.preparing == 0)
    return std::nullopt;
  return summary;
}

}  // namespace

WorkspaceStatus workspace_status(const std::filesystem::path& data_dir) {
  auto status = workspace_state::load_state_summary(data_dir);
  const auto overlay = load_overlay(data_dir);
  status.sandbox_mode = policy_string(overlay.policy, "sandbox_mode");
  status.approval_policy = policy_string(overlay.policy, "approval_policy");
  status.receive = receive_summary(data_dir);
  status.reconnect_required = service_identity::device_key::reconnect_required_state();
  if (auto notice = service_identity::auth_sync::status_snapshot()) {
    workspace_state::LoginRequired login;
    if (!notice->sign_in_by.empty()) login.sign_in_by = notice->sign_in_by;
    login.console_url = notice->console_url;
    status.chatgpt_login_required = std::move(login);
  } else {
    status.chatgpt_login_required.reset();
  }
  return status;
}

void set_pending_reclaim(const std::filesystem::path& data_dir, bool pending) {
  auto state = workspace_state::load_state(data_dir);
  state.pending_reclaim = pending;
  (void)workspace_state::save_state(data_dir, state);
}

}  // namespace larkspan::workspace::apply
