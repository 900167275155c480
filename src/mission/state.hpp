// Mission control's process-wide state: the store of `mission-checks.json` behind its
// lock, one async lock per check folder, the last hook trust report, the time of the
// last save and the cache of Codex's thread goals. Every part of mission control reads
// and changes the store only through these operations; each change runs under the
// store lock, prunes the store to its limits and, when asked, saves the whole file
// atomically. Never holds the store lock across a wait or a file-system walk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/runtime/async_lock.hpp"
#include "codex/app_server/thread_goals.hpp"
#include "mission/records.hpp"

namespace larkspan::mission {

inline constexpr std::size_t kMaxGuards = 300;
inline constexpr std::size_t kMaxAlerts = 2000;
inline constexpr std::size_t kMaxProjects = 100;
inline constexpr std::size_t kMaxCommandBytes = 4000;
inline constexpr std::size_t kMaxGoalCommandChars = 4000;
inline constexpr std::size_t kMaxCriteriaChars = 2000;

inline constexpr std::string_view kDirNotAbsolute = "error_mission_dir_not_absolute";
inline constexpr std::string_view kDirNotFound = "error_mission_dir_not_found";
inline constexpr std::string_view kCommandTooLong = "The check command is too long";
inline constexpr std::string_view kTooManyProjects = "Too many projects have checks";
inline constexpr std::string_view kNoGoal = "This task has no Codex goal";

/// The check that applies to a thread.
struct ResolvedCheck {
  std::string command;
  std::string dir;
  std::uint32_t timeout_sec = 300;
  std::uint8_t max_attempts = 3;
  bool operator==(const ResolvedCheck&) const = default;
};

/// How one check run ended (what decides a "passed" entry).
struct RunVerdict {
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  std::optional<std::string> start_error;
  bool clean() const { return exit_code == 0 && !timed_out && !start_error; }
};

/// A goal together with its thread id, as the alert pass reads it.
struct ThreadGoalEntry {
  std::string thread_id;
  codex_app_server::ThreadGoal goal;
};

/// A goal that runs without a token budget for long or with many tokens.
struct Unbounded {
  double hours = 0;
  std::int64_t tokens = 0;
};
/// A goal that stopped; the goal's status text.
struct Stopped {
  std::string status;
};
/// A new brake alert.
struct GoalAlert {
  ThreadGoalEntry goal;
  std::variant<Unbounded, Stopped> kind;
};

/// Thread goals read for one Codex home, and when.
struct GoalsCache {
  std::filesystem::path home;
  std::chrono::steady_clock::time_point read_at{};
  codex_app_server::ThreadGoals goals;
  bool filled = false;
};

class MissionState {
 public:
  /// Reads the state file at `path` (the reading rules of the records).
  explicit MissionState(std::filesystem::path path);
  /// A state over a given store (tests); nothing is read.
  MissionState(std::filesystem::path path, Store store);

  const std::filesystem::path& path() const { return path_; }

  Settings settings() const;
  Store store_snapshot() const;
  bool enabled_in_settings() const;

  /// Switches mission control on or off and saves; a save that cannot be made is the error
  /// and leaves the state as it was. So do the user's other changes below.
  std::expected<void, std::string> set_enabled(bool enabled);
  /// Validates and stores a project check given by the user.
  std::expected<Settings, std::string> save_project(const ProjectCheck& input);
  /// Stores a validated project check (an empty command removes the folder's check).
  std::expected<Settings, std::string> add_project(ProjectCheck project);
  /// The user's goal check of a thread; none or blank clears it. `goals` are the
  /// current thread goals.
  std::expected<Guard, std::string> set_goal_check(std::string_view thread_id, std::string_view folder,
                                                   const std::optional<std::string>& command,
                                                   const codex_app_server::ThreadGoals& goals);
  void register_goal_check(std::string_view thread_id, std::string_view folder, std::string_view goal_id,
                           std::string_view command, std::string_view criteria);
  Guard touch_guard(std::string_view thread_id, std::string_view folder, std::string_view goal_id,
                    std::int64_t event_time, bool save);
  void mark_nudged(std::string_view thread_id, std::string_view folder, std::string_view goal_id);
  void record_check_result(std::string_view thread_id, std::string_view goal_id, CheckResult result,
                           std::uint8_t failures, const RunVerdict& verdict, std::string_view folder,
                           const std::optional<std::string>& git_state);

  std::optional<ResolvedCheck> resolve_check(const Guard& guard) const;
  std::optional<ProjectCheck> project_for_dir(std::string_view folder) const;
  std::vector<std::optional<ProjectCheck>> list_state_entries(const std::vector<std::string>& folders) const;

  /// The "passed" entry of a folder and the failure count of a thread's guard.
  std::optional<std::string> passed_state(std::string_view folder) const;
  std::optional<std::uint8_t> guard_failures(std::string_view thread_id) const;

  std::shared_ptr<runtime::AsyncLock> check_lock(std::string_view folder);

  std::optional<TrustReport> trust_report() const;
  void set_trust_report(std::optional<TrustReport> report);

  std::vector<GoalAlert> record_goal_alerts(const std::vector<ThreadGoalEntry>& goals, std::int64_t now);

  std::int64_t last_saved_at() const { return last_saved_at_.load(std::memory_order_relaxed); }

  /// The thread-goal cache: read or replace under its own lock.
  GoalsCache goals_cache() const;
  void set_goals_cache(GoalsCache cache);

 private:
  /// The one procedure behind every change: lock, change, prune, save when asked.
  template <typename Change>
  auto update_store(bool save, Change&& change) -> decltype(change(std::declval<Store&>()));
  /// The same for a change the user asked for: saved, or undone and the save's error.
  template <typename R>
  struct Saved {
    using type = std::expected<R, std::string>;
  };
  template <typename T>
  struct Saved<std::expected<T, std::string>> {
    using type = std::expected<T, std::string>;
  };
  template <typename R>
  using SavedResult = typename Saved<R>::type;
  template <typename Change>
  auto update_store_saved(Change&& change) -> SavedResult<decltype(change(std::declval<Store&>()))>;
  std::expected<void, std::string> save_locked();
  /// A background save: a failure is logged.
  void save_or_warn_locked();
  static Guard& guard_entry(Store& store, std::string_view thread_id, std::string_view folder,
                            std::string_view goal_id);
  static void prune(Store& store);
  std::vector<ProjectCheck> active_projects() const;

  std::filesystem::path path_;
  mutable std::mutex store_mutex_;
  Store store_;
  /// Why the file could not be read at the start, when it could not: nothing is saved over it.
  std::string unreadable_;
  mutable std::mutex locks_mutex_;
  std::map<std::string, std::shared_ptr<runtime::AsyncLock>, std::less<>> check_locks_;
  mutable std::mutex trust_mutex_;
  std::optional<TrustReport> trust_;
  std::atomic<std::int64_t> last_saved_at_{0};
  mutable std::mutex goals_mutex_;
  GoalsCache goals_cache_;
};

/// The process's state, created (and the file read) at the first call.
MissionState& global_state();
/// `<data folder>/mission-checks.json`.
std::filesystem::path checks_path();
/// Whether mission control is switched on (creates the state at the first call).
bool is_enabled();

/// Current Unix time in whole seconds (0 before 1970).
std::int64_t unix_now();
/// Trimmed; trailing separators removed while what is left stays absolute.
std::string normalize_dir(std::string_view text);
/// True for an absolute folder text.
bool is_absolute_dir(std::string_view text);

}  // namespace larkspan::mission
