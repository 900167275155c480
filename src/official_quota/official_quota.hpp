// Official quota: the settings, the live state of the ChatGPT plan's
// 5-hour, weekly and monthly windows (one tracker per process, with its clock), the decision whether ordinary
// requests may use the official account, and the cheap updates of the request path (response headers, account
// switch). Called by the proxy, official first, the refresh task, the status view and the Computer History
// guard. Never reaches the network or waits under the state lock; never logs a login token.
#pragma once

#include <array>
#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"

namespace larkspan::official_quota {

enum class StopLine { Relaxed, Balanced, Most, All };
inline constexpr std::array<record::Spelling<StopLine>, 4> kStopLineSpellings{
    {{StopLine::Relaxed, "relaxed"},
     {StopLine::Balanced, "balanced"},
     {StopLine::Most, "most"},
     {StopLine::All, "all"}}};
constexpr std::span<const record::Spelling<StopLine>> record_spellings(StopLine) {
  return kStopLineSpellings;
}

enum class QuotaWindow { Short, Weekly, Monthly };
inline constexpr std::array<record::Spelling<QuotaWindow>, 3> kQuotaWindowSpellings{
    {{QuotaWindow::Short, "short"}, {QuotaWindow::Weekly, "weekly"}, {QuotaWindow::Monthly, "monthly"}}};
constexpr std::span<const record::Spelling<QuotaWindow>> record_spellings(QuotaWindow) {
  return kQuotaWindowSpellings;
}

enum class QuotaSource { Headers, AppServer };
inline constexpr std::array<record::Spelling<QuotaSource>, 2> kQuotaSourceSpellings{
    {{QuotaSource::Headers, "headers"}, {QuotaSource::AppServer, "appServer"}}};
constexpr std::span<const record::Spelling<QuotaSource>> record_spellings(QuotaSource) {
  return kQuotaSourceSpellings;
}

struct QuotaSettings {
  bool official_first = false;
  StopLine stop_line = StopLine::Balanced;
  std::optional<std::uint8_t> short_reserve_percent;
  std::optional<std::uint8_t> weekly_reserve_percent;
  std::optional<std::uint8_t> monthly_reserve_percent;
  bool reminder = true;
  bool recovery_notice = true;
  bool hard_stop = false;
  bool pause_computer_history = true;
  bool stop_recorder_process = true;

  friend bool operator==(const QuotaSettings&, const QuotaSettings&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = QuotaSettings;
    return define("QuotaSettings", field("officialFirst", &S::official_first),
                  field("stopLine", &S::stop_line),
                  field("shortReservePercent", &S::short_reserve_percent).write_null(),
                  field("weeklyReservePercent", &S::weekly_reserve_percent).write_null(),
                  field("monthlyReservePercent", &S::monthly_reserve_percent).write_null(),
                  field("reminder", &S::reminder), field("recoveryNotice", &S::recovery_notice),
                  field("hardStop", &S::hard_stop), field("pauseComputerHistory", &S::pause_computer_history),
                  field("stopRecorderProcess", &S::stop_recorder_process))
        .defaulted();
  }
};

struct QuotaWindowReading {
  std::optional<std::int64_t> window_minutes;
  std::optional<std::int64_t> resets_at;
  double used_percent = 0;
  friend bool operator==(const QuotaWindowReading&, const QuotaWindowReading&) = default;
};

struct QuotaReading {
  std::optional<QuotaWindowReading> short_window{};
  std::optional<QuotaWindowReading> weekly{};
  std::optional<QuotaWindowReading> monthly{};
  std::optional<std::string> plan_type{};
  std::optional<bool> ordinary_usage_allowed{};
};

/// When and from where a slot was last written.
struct SlotObservation {
  std::int64_t at = 0;
  std::optional<QuotaSource> source;
};

/// One window slot of the state.
struct Slot {
  std::optional<QuotaWindowReading> window;
  SlotObservation observed;
};

struct OfficialQuotaState {
  std::optional<std::int64_t> allowance_observed_at;
  std::optional<std::int64_t> last_attempt_at;
  std::optional<std::int64_t> reminded_reset_at;
  std::optional<std::array<Slot, 3>> windows;  // short, weekly, monthly; unknown until observed
  std::optional<std::pair<std::int64_t, QuotaSource>> last_observation;
  std::optional<std::string> plan_type;
  std::optional<std::string> last_error;
  std::optional<std::string> account_id;
  std::map<std::string, std::int64_t> rejected_models;
  double request_cost_estimate = 0;
  bool exhausted = false;
  bool auth_blocked = false;
  std::optional<bool> ordinary_usage_allowed;
};

struct QuotaDecision {
  enum class Kind { AuthRejected, UsedUp, NoReading, StopLine, Allowed };
  Kind kind = Kind::NoReading;
  QuotaWindow window = QuotaWindow::Short;  // stopLine only
  double remaining = 0;
  double reserve = 0;
  bool allowed() const { return kind == Kind::Allowed; }
};

/// The login facts the quota needs from Codex's authentication cache.
struct LoginProbe {
  /// True exactly for a usable ChatGPT login.
  std::function<bool()> login_usable;
  /// The login's account id: none when there is none; an error when unreadable.
  std::function<AppResult<std::optional<std::string>>()> account_id;
  /// The login's plan type, when known.
  std::function<std::optional<std::string>()> plan_type;
};

// ---- Pure rules ------------------------------------------------------------------------

/// The reserve of a window: none when the window has no reserve.
std::optional<double> reserve_of(const QuotaSettings& settings, QuotaWindow window);
/// 100 - used, clamped to 0..100.
double remaining_of(const QuotaWindowReading& w);
QuotaDecision evaluate(const OfficialQuotaState& state, std::int64_t now, const QuotaSettings& settings,
                       std::uint64_t inflight);
bool near_reserve_line(const OfficialQuotaState& state, std::int64_t now, const QuotaSettings& settings,
                       std::uint64_t inflight);
std::optional<std::int64_t> next_refresh_at(const OfficialQuotaState& state);
std::optional<double> projected_remaining(const QuotaWindowReading& window, std::int64_t now);
/// Puts up to two windows (primary first) into the three slots.
std::array<std::optional<QuotaWindowReading>, 3> classify(std::optional<QuotaWindowReading> primary,
                                                          std::optional<QuotaWindowReading> secondary);
void merge(OfficialQuotaState& state, const std::array<std::optional<QuotaWindowReading>, 3>& incoming,
           std::int64_t at, QuotaSource source);
void apply_reading(OfficialQuotaState& state, const QuotaReading& reading, std::int64_t taken_at);
bool switch_account_if_changed(OfficialQuotaState& state, const std::optional<std::string>& account_id);
/// The slot windows of rate-limit headers (lookup by lower-case name).
std::array<std::optional<QuotaWindowReading>, 3> windows_from_headers(
    const std::function<std::optional<std::string>(std::string_view)>& header);
/// Applies header windows observed at `now` (clears exhausted and auth blocked, updates the estimate).
void apply_header_windows(OfficialQuotaState& state,
                          const std::array<std::optional<QuotaWindowReading>, 3>& windows, std::int64_t now);
/// The parse of an account/rateLimits/read result; an error when it has no `rateLimits` object.
AppResult<QuotaReading> read_rate_limits(const boost::json::value& result);
/// `account.planType` of an account/read result when it is a non-blank text.
std::optional<std::string> account_plan_type(const boost::json::value& result);
/// The display text of a decision ("official quota is used up", ...).
std::string quota_reading_state_text(const QuotaDecision& decision);

// ---- The live quota --------------------------------------------------------------------

/// Seconds since the Unix epoch.
using UnixClock = std::function<std::int64_t()>;
/// The system clock in Unix seconds.
std::int64_t system_clock_secs();

class QuotaTracker;

/// Exclusive access to a tracker's state.
class StateLock {
 public:
  explicit StateLock(QuotaTracker& tracker);
  OfficialQuotaState& operator*() { return *state_; }
  OfficialQuotaState* operator->() { return state_; }

 private:
  std::unique_lock<std::mutex> guard_;
  OfficialQuotaState* state_;
};

/// The quota as the program lives with it: the windows' state, the settings, the
/// request-path counters, the login probe and the refresh starter, all read against
/// one clock. The program keeps one (`tracker()`); a `TrackerScope` puts a fresh one
/// in its place for a while.
class QuotaTracker {
 public:
  explicit QuotaTracker(UnixClock clock = &system_clock_secs);
  QuotaTracker(const QuotaTracker&) = delete;
  QuotaTracker& operator=(const QuotaTracker&) = delete;

  std::int64_t now() const { return clock_(); }
  QuotaSettings settings() const;
  /// Also sets the official-first switch.
  void set_settings(const QuotaSettings& settings);
  StateLock lock() { return StateLock(*this); }
  /// The login probe (Codex's auth.json until another is set).
  LoginProbe login_probe();
  void set_login_probe(LoginProbe probe);
  std::function<void()> refresh_starter() const;
  void set_refresh_starter(std::function<void()> starter);

  /// Official requests under way.
  std::atomic<std::uint64_t> inflight_official{0};
  std::atomic<bool> official_first{false};
  /// A refresh runs.
  std::atomic<bool> refreshing{false};
  /// Counts finished refreshes (waiters watch it change).
  std::atomic<std::uint64_t> refresh_generation{0};
  /// The read of the latest refresh while it has not returned, also one the refresh gave up at
  /// its limit. Set and looked at only by the refresh that holds `refreshing`.
  std::weak_ptr<const void> read_under_way;
  std::atomic<std::int64_t> last_official_request_at{0};

 private:
  friend class StateLock;
  UnixClock clock_;
  std::mutex state_mutex_;
  OfficialQuotaState state_;
  mutable std::mutex settings_mutex_;
  QuotaSettings settings_;
  std::mutex probe_mutex_;
  std::optional<LoginProbe> probe_;
  mutable std::mutex starter_mutex_;
  std::function<void()> starter_;
};

/// The tracker in use: the process's own, or the innermost live `TrackerScope`'s.
QuotaTracker& tracker();

/// Puts a fresh tracker (with its own clock) in place of the one in use for its
/// lifetime; the one it replaced comes back when it ends. For tests, and for a
/// caller that needs a clock of its own. Scopes end in reverse order of creation.
class TrackerScope {
 public:
  explicit TrackerScope(UnixClock clock = &system_clock_secs);
  ~TrackerScope();
  TrackerScope(const TrackerScope&) = delete;
  TrackerScope& operator=(const TrackerScope&) = delete;
  QuotaTracker& tracker() { return *own_; }

 private:
  std::unique_ptr<QuotaTracker> own_;
  QuotaTracker* previous_;
};

// The calls below work on `tracker()`.

/// The tracker's clock.
std::int64_t now_unix_secs();
QuotaSettings settings_snapshot();
void set_settings(const QuotaSettings& settings);
inline StateLock lock_state() { return tracker().lock(); }

std::atomic<std::uint64_t>& inflight_official();
std::atomic<bool>& official_first_flag();
std::atomic<bool>& refreshing_flag();
std::atomic<std::uint64_t>& refresh_generation();
std::weak_ptr<const void>& read_under_way();
std::atomic<std::int64_t>& last_official_request_at();

QuotaDecision evaluate_now(std::int64_t now, const QuotaSettings& settings);
void observe_rate_limit_headers(const std::function<std::optional<std::string>(std::string_view)>& header);

/// The login probe in use (Codex's auth.json by default); tests replace it.
void set_login_probe(LoginProbe probe);
LoginProbe login_probe();
/// The default probe: the login cache reader (a ChatGPT login is usable; the
/// account id and plan from the access token's claims).
LoginProbe login_cache_probe();
bool chatgpt_login_usable();
enum class AccountState { Unavailable, None, Id };
std::pair<AccountState, std::string> current_account_id();
void check_account_switch(std::int64_t now);

/// Starts a refresh in the background unless the reference time is younger than
/// `min_age` or one runs.
void needs_refresh(std::int64_t now, std::int64_t min_age);

/// Starts the background refresh when a refresh is asked for (set by the refresh module).
void set_refresh_starter(std::function<void()> starter);

}  // namespace larkspan::official_quota
