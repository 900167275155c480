// Computer History guard: switches Codex's `features.chronicle` off while the
// official quota sits at its stop line under a hard stop, and back on when the
// quota recovers, the line is lowered or the guard is turned off. Every edit goes
// through the guarded config writer (format kept). Called by the refresh task and
// the quota settings save; runs never overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/support/record.hpp"
#include "database/database.hpp"
#include "official_quota/official_quota.hpp"

namespace larkspan::chronicle_guard {

struct GuardState {
  std::optional<std::int64_t> paused_at;
  std::optional<bool> restore_enabled;
  std::optional<std::string> reason;
  std::optional<std::int64_t> recorder_stopped_at;
  std::optional<std::int64_t> last_notice_at;
  std::optional<std::int64_t> line_changed_at;
  friend bool operator==(const GuardState&, const GuardState&) = default;
  static constexpr auto schema() {
    using namespace record;
    using G = GuardState;
    return define("GuardState", field("pausedAt", &G::paused_at).write_null(),
                  field("restoreEnabled", &G::restore_enabled).write_null(),
                  field("reason", &G::reason).write_null(),
                  field("recorderStoppedAt", &G::recorder_stopped_at).write_null(),
                  field("lastNoticeAt", &G::last_notice_at).write_null(),
                  field("lineChangedAt", &G::line_changed_at).write_null());
  }
};

struct GuardNotice {
  std::string reason;
  std::string event;
  std::int64_t at = 0;
  bool recorder_stopped = false;
  bool lowered_line = false;
};

struct ComputerHistoryStatus {
  bool available = false;
  std::optional<bool> on_disk_enabled;
  bool paused_by_quota = false;
  std::optional<std::int64_t> paused_at;
  std::optional<std::string> reason;
  std::optional<std::int64_t> recorder_stopped_at;
  bool recorder_stop_supported = false;
  static constexpr auto schema() {
    using namespace record;
    using C = ComputerHistoryStatus;
    return define("ComputerHistoryStatus", field("available", &C::available),
                  field("onDiskEnabled", &C::on_disk_enabled).write_null(),
                  field("pausedByQuota", &C::paused_by_quota), field("pausedAt", &C::paused_at).write_null(),
                  field("reason", &C::reason).write_null(),
                  field("recorderStoppedAt", &C::recorder_stopped_at).write_null(),
                  field("recorderStopSupported", &C::recorder_stop_supported));
  }
};

inline constexpr std::string_view kSettingKey = "official_quota_chronicle_guard";
inline constexpr std::string_view kPausedEvent = "official-quota-computer-history-paused";
inline constexpr std::string_view kResumedEvent = "official-quota-computer-history-resumed";

/// The text of Codex's config.toml, absent when it cannot be read.
std::optional<std::string> load_config_document();
/// `features.chronicle`: true, false or unknown.
std::optional<bool> chronicle_enabled(std::string_view text);
/// The text with `features.chronicle` set (format kept), or the parse error text.
AppResult<std::string> set_chronicle(std::string_view text, bool value);

GuardState load_state();
void store_state(const GuardState& state);
/// Stores the state in the settings table (when there is a database), then in memory.
void save_state(const GuardState& state);

/// The database the guard stores its state in (set at start-up).
void set_context_database(std::shared_ptr<database::Database> db);
/// Loads the stored state at start-up.
void load_at_startup(std::shared_ptr<database::Database> db);

/// The guard lock: held for a whole run.
std::mutex& guard_lock();
/// One run; the caller holds the guard lock.
std::optional<GuardNotice> enforce(std::int64_t now);
void send_notice(const GuardNotice& notice);
/// Takes the lock, runs, releases it and sends the notice.
void reconcile(std::int64_t now);

std::atomic<bool>& hold_flag();
std::atomic<std::int64_t>& last_recovery_restore_at();

/// The status the quota view shows (reads the stored state and Codex's configuration).
ComputerHistoryStatus status();

/// Resets the in-memory state and flags (tests).
void reset_for_tests();

}  // namespace larkspan::chronicle_guard
