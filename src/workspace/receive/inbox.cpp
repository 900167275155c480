// The workspace inbox file and the queueing of delivered projects.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/config/state_file.hpp"
#include "base/support/guarded.hpp"
#include "base/support/text.hpp"
#include "workspace/receive/receive.hpp"

namespace larkspan::workspace::receive {
namespace {

constexpr std::uint64_t kMaxInboxBytes = 64ull * 1024 * 1024;

void sort_unique(std::vector<std::string>& set) {
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
}

bool is_i64(const boost::json::value* v) {
  return v && (v->is_int64() || (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)));
}

/// Codex already lists the project with the same name, folders and integer times.
bool codex_has(const boost::json::object& state, const DeliveredProject& project) {
  const auto* local = state.if_contains("local-projects");
  if (!local || !local->is_object()) return false;
  const auto* entry = local->get_object().if_contains(project.id);
  if (!entry || !entry->is_object()) return false;
  const auto& e = entry->get_object();
  const auto* name = e.if_contains("name");
  if (!name || !name->is_string() || name->get_string() != project.name) return false;
  if (!project.root_paths.empty()) {
    const auto* roots = e.if_contains("rootPaths");
    if (!roots || !roots->is_array() || roots->get_array().size() != project.root_paths.size()) return false;
    for (std::size_t i = 0; i < project.root_paths.size(); ++i) {
      const auto& root = roots->get_array()[i];
      if (!root.is_string() || root.get_string() != project.root_paths[i]) return false;
    }
  }
  return is_i64(e.if_contains("createdAt")) && is_i64(e.if_contains("updatedAt"));
}

}  // namespace

std::mutex& inbox_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

Inbox load_inbox(const std::filesystem::path& data_dir) {
  auto text = config::read_state_bytes(data_dir / kInboxFileName, kMaxInboxBytes);
  if (!text) return {};
  auto inbox = record::from_text<Inbox>(*text);
  if (!inbox) return {};
  sort_unique(inbox->awaiting_import);
  sort_unique(inbox->filed);
  return std::move(*inbox);
}

AppResult<void> save_inbox(const std::filesystem::path& data_dir, const Inbox& inbox) {
  if (auto written = config::write_state_file(data_dir / kInboxFileName, record::to_pretty(inbox)); !written)
    return fail(AppError::msg("workspace inbox write failed: " + written.error().display()));
  return {};
}

bool ready_to_file(const InboxThread& t) {
  return t.codex_thread_id && (t.opening_turn_done || t.attempts >= kAttemptsLimit);
}
bool pending_import(const InboxThread& t) {
  return !(t.opening_turn_done && t.codex_thread_id) && t.attempts < kAttemptsLimit;
}
bool failed(const InboxThread& t) {
  return t.codex_thread_id && !t.opening_turn_done && t.attempts >= kAttemptsLimit;
}
bool preparing(const InboxThread& t) {
  return !t.codex_thread_id || (!t.opening_turn_done && t.attempts < kAttemptsLimit);
}
std::string display_name(const InboxThread& t) { return t.title.value_or(t.id); }

bool has_threads_to_file(const std::filesystem::path& data_dir) {
  std::lock_guard lock(inbox_lock());
  const auto inbox = load_inbox(data_dir);
  return std::any_of(inbox.threads.begin(), inbox.threads.end(),
                     [](const auto& e) { return ready_to_file(e.second); });
}

void queue_delivered_projects(const std::filesystem::path& data_dir, const std::filesystem::path& codex_home,
                              const std::vector<DeliveredProject>& projects) {
  const auto state = read_codex_state(codex_home / kCodexStateFileName);
  std::lock_guard lock(inbox_lock());
  auto inbox = load_inbox(data_dir);
  const Inbox before = inbox;
  for (const auto& project : projects) {
    if (codex_has(state, project)) {
      inbox.projects.erase(project.id);
      continue;
    }
    inbox.projects[project.id] = InboxProject{project.id, project.name, project.root_paths};
  }
  if (inbox == before) return;
  if (auto saved = save_inbox(data_dir, inbox); !saved) spdlog::warn("{}", saved.error().display());
}

}  // namespace larkspan::workspace::receive

namespace larkspan::workspace::receive {

AppResult<void> file_launch_thread(const std::filesystem::path& data_dir, std::string_view launch_id,
                                   std::string_view project_id, std::string_view title,
                                   std::string_view thread_id) {
  std::lock_guard lock(inbox_lock());
  auto inbox = load_inbox(data_dir);
  InboxThread thread;
  thread.id = "launch-" + std::string(launch_id);
  // A thread handed over to Codex for good is never queued again.
  if (std::binary_search(inbox.filed.begin(), inbox.filed.end(), thread.id)) return {};
  thread.project_id = std::string(project_id);
  if (!text::trim(title).empty()) thread.title = std::string(title);
  thread.codex_thread_id = std::string(thread_id);
  thread.opening_turn_done = true;
  const std::string key = thread.id;
  inbox.threads[key] = std::move(thread);
  std::erase(inbox.awaiting_import, key);
  return save_inbox(data_dir, inbox);
}

AppResult<bool> drop_queued_project(const std::filesystem::path& data_dir, std::string_view project_id) {
  std::lock_guard lock(inbox_lock());
  auto inbox = load_inbox(data_dir);
  if (inbox.projects.erase(std::string(project_id)) == 0) return false;
  if (auto saved = save_inbox(data_dir, inbox); !saved) return fail(std::move(saved.error()));
  return true;
}

}  // namespace larkspan::workspace::receive

namespace larkspan::workspace::receive {

void update_inbox_thread(const std::filesystem::path& data_dir, const InboxThread& thread) {
  std::lock_guard lock(inbox_lock());
  auto inbox = load_inbox(data_dir);
  auto stored = inbox.threads.find(thread.id);
  if (stored == inbox.threads.end()) return;
  stored->second.codex_thread_id = thread.codex_thread_id;
  stored->second.opening_turn_done = thread.opening_turn_done;
  stored->second.attempts = thread.attempts;
  stored->second.last_error = thread.last_error;
  stored->second.retry_round = thread.retry_round;
  if (auto saved = save_inbox(data_dir, inbox); !saved) spdlog::warn("{}", saved.error().display());
}

void record_import_failure(InboxThread& thread, std::string_view error) {
  thread.attempts += 1;
  spdlog::warn("workspace thread {} attempt {} of {} failed: {}", thread.id, thread.attempts, kAttemptsLimit,
               error);
  thread.last_error = std::string(error);
}

std::vector<InboxThread> pending_imports(const std::filesystem::path& data_dir) {
  std::lock_guard lock(inbox_lock());
  auto inbox = load_inbox(data_dir);
  bool changed = false;
  // Entries stored without a retry round get one fresh set of attempts.
  for (auto& [id, thread] : inbox.threads) {
    if (thread.retry_round != 0 || thread.opening_turn_done) continue;
    thread.attempts = 0;
    thread.retry_round = 1;
    thread.last_error.reset();
    changed = true;
  }
  if (changed)
    if (auto saved = save_inbox(data_dir, inbox); !saved) spdlog::warn("{}", saved.error().display());
  std::vector<InboxThread> pending;
  for (const auto& [id, thread] : inbox.threads)
    if (pending_import(thread)) pending.push_back(thread);
  return pending;
}

void mark_import_errors(const std::filesystem::path& data_dir, const std::vector<InboxThread>& threads,
                        std::string_view error) {
  std::lock_guard lock(inbox_lock());
  auto inbox = load_inbox(data_dir);
  bool changed = false;
  for (const auto& thread : threads) {
    auto stored = inbox.threads.find(thread.id);
    if (stored == inbox.threads.end()) continue;
    stored->second.last_error = std::string(error);
    changed = true;
  }
  if (changed)
    if (auto saved = save_inbox(data_dir, inbox); !saved) spdlog::warn("{}", saved.error().display());
}

}  // namespace larkspan::workspace::receive
