// Official quota refresh: one read of the plan's windows through a private Codex
// app-server child, the refresh attempt that applies it, the background task that
// decides when to refresh and sends the weekly reminder and the 5-hour recovery
// notice, and the start-up loading of the settings. The attempt and the task run on the
// async runtime (their file and database work on the blocking pool, the read on a thread
// of its own); no thread waits for the read, and no lock is held across the read, the
// database or a notice.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "database/database.hpp"
#include "official_quota/official_quota.hpp"

namespace larkspan::official_quota {

enum class RefreshErrorKind { CliMissing, StartFailed, ReadFailed, RateLimitsMissing, Timeout };

/// The refresh error text in the language of the index (0 en, 1 zh, 2 zh-TW, 3 ja).
std::string refresh_error_text(std::uint8_t language, RefreshErrorKind kind, std::string_view first = {},
                               std::string_view second = {});

/// What one read learns of its attempt: a read the attempt gave up at its limit ends what
/// it started (the app-server child) and returns. Shared by the attempt and the read's thread.
class ReadStop {
 public:
  /// Runs `end` at once when the read was given up already, else when it is; an empty
  /// function forgets the one set before (the read is past what `end` ends).
  void on_abandon(std::function<void()> end);
  /// Gives the read up and runs the `end` set.
  void abandon();
  bool abandoned() const;

 private:
  mutable std::mutex mutex_;
  bool abandoned_ = false;
  std::function<void()> end_;
};

/// One read through a Codex app-server child of its own; blocking. Given up, it ends the child.
AppResult<QuotaReading> read_via_app_server(std::uint8_t language, ReadStop& stop);

/// The read a refresh runs (the app-server read by default); tests replace it.
using QuotaReader = std::function<AppResult<QuotaReading>(std::uint8_t language, ReadStop& stop)>;
void set_quota_reader(QuotaReader reader);

/// How long one refresh waits for the read.
inline constexpr std::chrono::seconds kRefreshLimit{25};

/// One refresh attempt; returns at once when another runs. The refreshing flag is clear once
/// it has returned with the read's outcome (or the time-out) stored, also when it gave its read
/// up at the limit. Until a read given up has returned, an attempt reads nothing: no second read
/// starts beside it.
boost::asio::awaitable<void> refresh_now();
/// The same with another limit for the read.
boost::asio::awaitable<void> refresh_now_within(std::chrono::milliseconds limit);

/// Installs the background starter of `needs_refresh` (refresh_now spawned on the async runtime).
void install_refresh_starter();

/// Loads the settings and the reminded reset time from the database at start-up.
void load_at_startup(database::Database& db);

/// The memory of the refresh task between iterations.
struct TaskMemory {
  struct ShortWindow {
    std::optional<std::int64_t> resets_at;
    std::optional<std::string> account_id;
    double remaining = 0;
  };
  std::optional<ShortWindow> remembered;
  std::optional<std::int64_t> last_recovery_notice;
};

/// Whether a refresh is due (state locked by the caller).
bool refresh_due(const OfficialQuotaState& state, std::int64_t now, const QuotaSettings& settings,
                 std::uint64_t inflight, std::int64_t last_official_request);

/// One iteration of the task after its sleep (exposed for tests); `memory` outlives it.
boost::asio::awaitable<void> task_iteration(TaskMemory& memory, database::Database* db);

/// The weekly reminder check; true when a reminder went out.
bool weekly_reminder_check(std::int64_t now, database::Database* db);
/// The 5-hour recovery check; true when a notice went out.
bool short_recovery_check(TaskMemory& memory, std::int64_t now);

/// Starts the task: an iteration every 60 s, the first 60 s after the start.
void start_refresh_task(std::shared_ptr<database::Database> db);

}  // namespace larkspan::official_quota
