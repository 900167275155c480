#include "mission/state.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "base/config/config.hpp"
#include "base/config/state_file.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "codex/collect/codex_collect.hpp"

namespace larkspan::mission {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kAlertWindowSeconds = 900;

Guard new_guard(std::string_view thread_id, std::string_view folder, std::string_view goal_id) {
  Guard g;
  g.thread_id = std::string(thread_id);
  g.cwd = std::string(folder);
  g.goal_id = std::string(goal_id);
  g.at = unix_now();
  return g;
}

/// The alert key of one goal's kind and its alert, or none.
std::optional<std::pair<std::string, std::variant<Unbounded, Stopped>>> alert_kind(
    const codex_app_server::ThreadGoal& goal) {
  if (goal.status == "active" && !goal.token_budget) {
    const std::int64_t whole_hours = goal.time_used_seconds / 3600;
    const int hour_level = whole_hours >= 24 ? 3 : whole_hours >= 8 ? 2 : whole_hours >= 2 ? 1 : 0;
    const int token_level = goal.tokens_used >= 50'000'000   ? 3
                            : goal.tokens_used >= 10'000'000 ? 2
                            : goal.tokens_used >= 2'000'000  ? 1
                                                             : 0;
    const int level = std::max(hour_level, token_level);
    if (level == 0) return std::nullopt;
    return std::pair{"unbounded:" + std::to_string(level),
                     std::variant<Unbounded, Stopped>(
                         Unbounded{static_cast<double>(goal.time_used_seconds) / 3600.0, goal.tokens_used})};
  }
  if (goal.status == "blocked" || goal.status == "usageLimited" || goal.status == "budgetLimited") {
    return std::pair{"stopped:" + goal.status + ":" + std::to_string(goal.updated_at),
                     std::variant<Unbounded, Stopped>(Stopped{goal.status})};
  }
  return std::nullopt;
}

}  // namespace

// ---- helpers ------------------------------------------------------------------------------

std::int64_t unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds < 0 ? 0 : seconds;
}

bool is_absolute_dir(std::string_view text) { return !text.empty() && text.front() == '/'; }

std::string normalize_dir(std::string_view text) {
  std::string dir(text::trim(text));
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\') &&
         is_absolute_dir(std::string_view(dir).substr(0, dir.size() - 1))) {
    dir.pop_back();
  }
  return dir;
}

// ---- the state ----------------------------------------------------------------------------

MissionState::MissionState(fs::path path) : path_(std::move(path)) {
  StateRead read = load_state(path_);
  store_ = std::move(read.store);
  unreadable_ = std::move(read.unreadable);
}

MissionState::MissionState(fs::path path, Store store) : path_(std::move(path)), store_(std::move(store)) {}

template <typename Change>
auto MissionState::update_store(bool save, Change&& change) -> decltype(change(std::declval<Store&>())) {
  std::lock_guard lock(store_mutex_);
  using Result = decltype(change(store_));
  if constexpr (std::is_void_v<Result>) {
    change(store_);
    prune(store_);
    if (save) save_or_warn_locked();
  } else {
    Result result = change(store_);
    prune(store_);
    if (save) save_or_warn_locked();
    return result;
  }
}

template <typename Change>
auto MissionState::update_store_saved(Change&& change)
    -> SavedResult<decltype(change(std::declval<Store&>()))> {
  std::lock_guard lock(store_mutex_);
  using Result = decltype(change(store_));
  Store before = store_;
  auto saved_or_undone = [&]() -> std::expected<void, std::string> {
    prune(store_);
    auto saved = save_locked();
    if (!saved) store_ = std::move(before);
    return saved;
  };
  if constexpr (std::is_void_v<Result>) {
    change(store_);
    return saved_or_undone();
  } else {
    Result result = change(store_);
    if (auto saved = saved_or_undone(); !saved) return std::unexpected(std::move(saved.error()));
    return result;
  }
}

void MissionState::save_or_warn_locked() {
  if (auto saved = save_locked(); !saved) spdlog::warn("{}", saved.error());
}

std::expected<void, std::string> MissionState::save_locked() {
  last_saved_at_.store(unix_now(), std::memory_order_relaxed);
  if (!unreadable_.empty()) {
    return std::unexpected(fmt::format(
        "Could not save Mission Control state: the file could not be read at the start ({})", unreadable_));
  }
  if (auto written = config::write_state_file(path_, write_state(store_)); !written) {
    return std::unexpected(
        fmt::format("Could not save Mission Control state: {}", written.error().display()));
  }
  return {};
}

void MissionState::prune(Store& store) {
  if (store.guards.size() > kMaxGuards) {
    std::vector<std::pair<std::int64_t, std::string>> order;
    order.reserve(store.guards.size());
    for (const auto& [id, guard] : store.guards) order.emplace_back(guard.at, id);
    std::sort(order.begin(), order.end());
    const std::size_t excess = store.guards.size() - kMaxGuards;
    for (std::size_t i = 0; i < excess; ++i) store.guards.erase(order[i].second);
  }
  while (store.alerts.size() > kMaxAlerts) store.alerts.erase(store.alerts.begin());
}

Guard& MissionState::guard_entry(Store& store, std::string_view thread_id, std::string_view folder,
                                 std::string_view goal_id) {
  auto it = store.guards.find(std::string(thread_id));
  if (it == store.guards.end()) {
    it = store.guards.emplace(std::string(thread_id), new_guard(thread_id, folder, goal_id)).first;
  } else if (it->second.goal_id != goal_id) {
    it->second = new_guard(thread_id, folder, goal_id);
  }
  Guard& guard = it->second;
  if (!folder.empty()) guard.cwd = std::string(folder);
  guard.at = unix_now();
  return guard;
}

Settings MissionState::settings() const {
  std::lock_guard lock(store_mutex_);
  return store_.settings;
}

Store MissionState::store_snapshot() const {
  std::lock_guard lock(store_mutex_);
  return store_;
}

bool MissionState::enabled_in_settings() const {
  std::lock_guard lock(store_mutex_);
  return store_.settings.enabled;
}

std::expected<void, std::string> MissionState::set_enabled(bool enabled) {
  return update_store_saved([&](Store& s) { s.settings.enabled = enabled; });
}

std::expected<Settings, std::string> MissionState::save_project(const ProjectCheck& input) {
  ProjectCheck project;
  project.dir = normalize_dir(input.dir);
  if (!is_absolute_dir(project.dir)) return std::unexpected(std::string(kDirNotAbsolute));
  project.command = std::string(text::trim(input.command));
  if (project.command.size() > kMaxCommandBytes) return std::unexpected(std::string(kCommandTooLong));
  if (!project.command.empty() && input.enabled) {
    std::error_code ec;
    if (!fs::is_directory(project.dir, ec)) return std::unexpected(std::string(kDirNotFound));
  }
  project.enabled = input.enabled;
  project.timeout_sec = std::clamp<std::uint32_t>(input.timeout_sec, 10, 840);
  project.max_attempts = input.max_attempts == 0 ? 1 : std::min<std::uint8_t>(input.max_attempts, 5);
  return add_project(std::move(project));
}

std::expected<Settings, std::string> MissionState::add_project(ProjectCheck project) {
  return update_store_saved([&](Store& s) -> std::expected<Settings, std::string> {
    auto& list = s.settings.projects;
    std::erase_if(list, [&](const ProjectCheck& p) { return normalize_dir(p.dir) == project.dir; });
    if (project.command.empty()) return s.settings;
    if (list.size() >= kMaxProjects) return std::unexpected(std::string(kTooManyProjects));
    list.push_back(std::move(project));
    return s.settings;
  });
}

std::expected<Guard, std::string> MissionState::set_goal_check(std::string_view thread_id,
                                                               std::string_view folder,
                                                               const std::optional<std::string>& command,
                                                               const codex_app_server::ThreadGoals& goals) {
  const auto goal = goals.find(std::string(thread_id));
  if (goal == goals.end()) return std::unexpected(std::string(kNoGoal));
  return update_store_saved([&](Store& s) {
    Guard& guard = guard_entry(s, thread_id, folder, goal->second.goal_id);
    const std::string criteria = guard.check ? guard.check->criteria : std::string();
    const std::string_view trimmed = command ? text::trim(*command) : std::string_view();
    if (!trimmed.empty()) {
      guard.check = GoalCheck{std::string(text::first_chars(trimmed, kMaxGoalCommandChars)), criteria,
                              unix_now(), "user"};
    } else {
      guard.check.reset();
    }
    guard.failures = 0;
    if (!guard.check || !guard.last || guard.last->command != guard.check->command) guard.last.reset();
    return guard;
  });
}

void MissionState::register_goal_check(std::string_view thread_id, std::string_view folder,
                                       std::string_view goal_id, std::string_view command,
                                       std::string_view criteria) {
  update_store(true, [&](Store& s) {
    Guard& guard = guard_entry(s, thread_id, folder, goal_id);
    guard.check = GoalCheck{std::string(text::first_chars(command, kMaxGoalCommandChars)),
                            std::string(text::first_chars(criteria, kMaxCriteriaChars)), unix_now(), "codex"};
  });
}

Guard MissionState::touch_guard(std::string_view thread_id, std::string_view folder, std::string_view goal_id,
                                std::int64_t event_time, bool save) {
  return update_store(save, [&](Store& s) {
    s.last_event_at = event_time;
    return guard_entry(s, thread_id, folder, goal_id);
  });
}

void MissionState::mark_nudged(std::string_view thread_id, std::string_view folder,
                               std::string_view goal_id) {
  update_store(true, [&](Store& s) { guard_entry(s, thread_id, folder, goal_id).nudged = true; });
}

void MissionState::record_check_result(std::string_view thread_id, std::string_view goal_id,
                                       CheckResult result, std::uint8_t failures, const RunVerdict& verdict,
                                       std::string_view folder, const std::optional<std::string>& git_state) {
  update_store(true, [&](Store& s) {
    if (verdict.clean() && git_state) s.passed.insert_or_assign(std::string(folder), *git_state);
    const auto it = s.guards.find(std::string(thread_id));
    if (it == s.guards.end() || it->second.goal_id != goal_id) return;
    it->second.failures = failures;
    it->second.last = std::move(result);
    it->second.at = unix_now();
  });
}

std::vector<ProjectCheck> MissionState::active_projects() const {
  std::lock_guard lock(store_mutex_);
  std::vector<ProjectCheck> out;
  for (const auto& p : store_.settings.projects) {
    if (p.enabled && !p.command.empty()) out.push_back(p);
  }
  return out;
}

std::optional<ProjectCheck> MissionState::project_for_dir(std::string_view folder) const {
  return list_state_entries({std::string(folder)}).front();
}

std::vector<std::optional<ProjectCheck>> MissionState::list_state_entries(
    const std::vector<std::string>& folders) const {
  std::vector<std::pair<ProjectCheck, fs::path>> candidates;
  for (auto& p : active_projects()) {
    auto dir = codex_collect::normalize_path(p.dir);
    // A check without a folder covers nothing (an empty folder would start every path).
    if (dir.empty()) continue;
    candidates.emplace_back(std::move(p), std::move(dir));
  }
  return codex_collect::covering_project_checks(folders, candidates);
}

std::optional<ResolvedCheck> MissionState::resolve_check(const Guard& guard) const {
  const auto project = project_for_dir(guard.cwd);
  if (!guard.check) {
    if (!project) return std::nullopt;
    return ResolvedCheck{project->command, project->dir, project->timeout_sec, project->max_attempts};
  }
  return ResolvedCheck{guard.check->command, guard.cwd, project ? project->timeout_sec : 300,
                       project ? project->max_attempts : std::uint8_t{3}};
}

std::optional<std::string> MissionState::passed_state(std::string_view folder) const {
  std::lock_guard lock(store_mutex_);
  const auto it = store_.passed.find(std::string(folder));
  if (it == store_.passed.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint8_t> MissionState::guard_failures(std::string_view thread_id) const {
  std::lock_guard lock(store_mutex_);
  const auto it = store_.guards.find(std::string(thread_id));
  if (it == store_.guards.end()) return std::nullopt;
  return it->second.failures;
}

std::shared_ptr<runtime::AsyncLock> MissionState::check_lock(std::string_view folder) {
  std::lock_guard lock(locks_mutex_);
  auto it = check_locks_.find(folder);
  if (it == check_locks_.end()) {
    it = check_locks_.emplace(std::string(folder), std::make_shared<runtime::AsyncLock>(runtime::executor()))
             .first;
  }
  return it->second;
}

std::optional<TrustReport> MissionState::trust_report() const {
  std::lock_guard lock(trust_mutex_);
  return trust_;
}

void MissionState::set_trust_report(std::optional<TrustReport> report) {
  std::lock_guard lock(trust_mutex_);
  trust_ = std::move(report);
}

std::vector<GoalAlert> MissionState::record_goal_alerts(const std::vector<ThreadGoalEntry>& goals,
                                                        std::int64_t now) {
  return update_store(true, [&](Store& s) {
    std::vector<GoalAlert> fresh;
    for (const auto& entry : goals) {
      if (now - entry.goal.updated_at > kAlertWindowSeconds) continue;
      auto kind = alert_kind(entry.goal);
      if (!kind) continue;
      std::string key = entry.thread_id + ":" + entry.goal.goal_id + ":" + kind->first;
      if (!s.alerts.insert(std::move(key)).second) continue;
      fresh.push_back(GoalAlert{entry, std::move(kind->second)});
    }
    return fresh;
  });
}

GoalsCache MissionState::goals_cache() const {
  std::lock_guard lock(goals_mutex_);
  return goals_cache_;
}

void MissionState::set_goals_cache(GoalsCache cache) {
  std::lock_guard lock(goals_mutex_);
  goals_cache_ = std::move(cache);
}

// ---- the process's state ------------------------------------------------------------------

fs::path checks_path() { return config::get_app_config_dir() / "mission-checks.json"; }

MissionState& global_state() {
  // Created once, at the first use anywhere; lives for the process.
  static MissionState* state = new MissionState(checks_path());
  return *state;
}

bool is_enabled() { return global_state().enabled_in_settings(); }

}  // namespace larkspan::mission
