// Official quota status view and settings save: the record the user interface
// shows (windows, decision, policy, Computer History, this week's official
// cost), the settings save with its side effects, and the tray's figures.
// Called by the official quota commands on the blocking pool.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/support/app_error.hpp"
#include "database/database.hpp"
#include "official_quota/chronicle_guard.hpp"
#include "official_quota/official_quota.hpp"
#include "official_quota/quota_policy.hpp"

namespace larkspan::official_quota {

struct QuotaWindowView {
  double used_percent = 0;
  double remaining_percent = 0;
  std::optional<std::int64_t> window_minutes;
  std::optional<std::int64_t> resets_at;
  std::optional<double> projected_remaining;
  bool expired = false;
  bool stale = false;
  std::optional<std::int64_t> observed_at;
  std::optional<QuotaSource> source;
  static constexpr auto schema() {
    using namespace record;
    using V = QuotaWindowView;
    return define("QuotaWindowView", field("usedPercent", &V::used_percent),
                  field("remainingPercent", &V::remaining_percent),
                  field("windowMinutes", &V::window_minutes).write_null(),
                  field("resetsAt", &V::resets_at).write_null(),
                  field("projectedRemaining", &V::projected_remaining).write_null(),
                  field("expired", &V::expired), field("stale", &V::stale),
                  field("observedAt", &V::observed_at).write_null(),
                  field("source", &V::source).write_null());
  }
};

struct QuotaBlock {
  std::string reason;
  std::optional<QuotaWindow> window;
  std::optional<double> remaining;
  std::optional<double> reserve;
  static constexpr auto schema() {
    using namespace record;
    return define("QuotaBlock", field("reason", &QuotaBlock::reason),
                  field("window", &QuotaBlock::window).write_null(),
                  field("remaining", &QuotaBlock::remaining).write_null(),
                  field("reserve", &QuotaBlock::reserve).write_null());
  }
};

struct OfficialQuotaStatus {
  bool available = false;
  std::optional<QuotaWindowView> short_window;
  std::optional<QuotaWindowView> weekly;
  std::optional<QuotaWindowView> monthly;
  std::optional<std::int64_t> observed_at;
  std::optional<QuotaSource> source;
  std::optional<std::string> plan_type;
  std::vector<QuotaWindow> applicable_windows;
  quota_policy::QuotaPolicyStatus policy;
  std::optional<bool> ordinary_usage_allowed;
  bool exhausted = false;
  bool auth_blocked = false;
  bool refreshing = false;
  std::optional<std::string> last_error;
  QuotaSettings settings;
  std::optional<double> official_cost_usd;
  std::optional<QuotaBlock> blocked;
  std::uint64_t inflight_official = 0;
  double request_cost_estimate = 1.0;
  chronicle_guard::ComputerHistoryStatus computer_history;
  static constexpr auto schema() {
    using namespace record;
    using S = OfficialQuotaStatus;
    return define(
        "OfficialQuotaStatus", field("available", &S::available),
        field("short", &S::short_window).write_null(), field("weekly", &S::weekly).write_null(),
        field("monthly", &S::monthly).write_null(), field("observedAt", &S::observed_at).write_null(),
        field("source", &S::source).write_null(), field("planType", &S::plan_type).write_null(),
        field("applicableWindows", &S::applicable_windows), field("policy", &S::policy),
        field("ordinaryUsageAllowed", &S::ordinary_usage_allowed).write_null(),
        field("exhausted", &S::exhausted), field("authBlocked", &S::auth_blocked),
        field("refreshing", &S::refreshing), field("lastError", &S::last_error).write_null(),
        field("settings", &S::settings), field("officialCostUsd", &S::official_cost_usd).write_null(),
        field("blocked", &S::blocked).write_null(), field("inflightOfficial", &S::inflight_official),
        field("requestCostEstimate", &S::request_cost_estimate),
        field("computerHistory", &S::computer_history));
  }
};

QuotaWindowView window_view(const Slot& slot, std::int64_t now);
std::optional<QuotaBlock> block_of(const QuotaDecision& decision);

/// The status record; never fails (unreadable parts stay null or default).
OfficialQuotaStatus status(database::Database* db);
/// The same record without its Computer History part (left as default): that part reads and
/// parses Codex's config.toml, which near the size limit takes tens of megabytes.
OfficialQuotaStatus quota_only_status(database::Database* db);

/// Validates, stores and applies the settings; the error's text is the one the user sees.
AppResult<QuotaSettings> save_settings(database::Database& db, const QuotaSettings& settings);

/// The tray's rounded remaining percents (short, weekly, monthly), or none when no slot qualifies.
std::optional<std::array<std::optional<int>, 3>> tray_figures(std::int64_t now);
/// The tray's quota line text ("5h 80% · week 40%"), or none.
std::optional<std::string> tray_line(std::int64_t now);

}  // namespace larkspan::official_quota
