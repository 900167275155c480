/*
 * Builds the quota record the interface shows, applies a settings save, and formats the tray line.
 * status and quota_only_status both go through status_of, which fills the state-dependent parts
 * under one hold of the state lock and asks the database for the weekly cost after releasing it.
 * save_settings works in a fixed order: validate, store, publish in memory, then let the Computer
 * History guard react to what changed. tray_line puts words around tray_figures, which leaves out
 * windows that have reset or whose reading is too old.
 */
#include "official_quota/quota_status.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>

#include "database/dao/settings.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::official_quota {

namespace {

// Twelve hours in seconds. Both uses compare with a strict greater-than, so a reading exactly
// 43'200 s old still counts as current.
constexpr std::int64_t kStaleLimit = 43'200;

// Indexes follow the numeric values of QuotaWindow: 0 short, 1 weekly, 2 monthly. No reserve and a
// reserve of 0 come out equal, so going from one to the other is not a moved line.
std::array<double, 3> lines(const QuotaSettings& s) {
  std::array<double, 3> out{};
  for (int i = 0; i < 3; ++i)
    out[static_cast<std::size_t>(i)] = reserve_of(s, static_cast<QuotaWindow>(i)).value_or(0.0);
  return out;
}

std::optional<double> weekly_cost(database::Database& db, std::int64_t since) {
  auto lock = db.lock("lk_dev_lib::official_quota");
  // SUM over no rows is NULL; COALESCE makes it 0, so a week without requests shows a cost of 0
  // while a null result means the query failed.
  auto stmt = lock->prepare(
      "SELECT COALESCE(SUM(CAST(total_cost_usd AS REAL)), 0) FROM proxy_request_logs\n         WHERE "
      "provider_id = ?1 "
      "AND created_at >= ?2");
  if (!stmt) {
    spdlog::debug("[OfficialQuota] 统计本周官方费用失败: {}", stmt.error().display());
    return std::nullopt;
  }
  if (auto b = stmt->bind_all("codex-official", since); !b) {
    spdlog::debug("[OfficialQuota] 统计本周官方费用失败: {}", b.error().display());
    return std::nullopt;
  }
  auto row = stmt->step();
  if (!row || !*row) {
    if (!row) spdlog::debug("[OfficialQuota] 统计本周官方费用失败: {}", row.error().display());
    return std::nullopt;
  }
  auto value = stmt->column_real(0);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

// The slot must hold a window, since it is dereferenced without a check; status_of skips empty
// slots before calling.
QuotaWindowView window_view(const Slot& slot, std::int64_t now) {
  QuotaWindowView v;
  const auto& w = *slot.window;
  v.used_percent = w.used_percent;
  v.remaining_percent = remaining_of(w);
  v.window_minutes = w.window_minutes;
  v.resets_at = w.resets_at;
  v.projected_remaining = projected_remaining(w, now);
  v.expired = w.resets_at && *w.resets_at <= now;
  // A reading without a source is stale whatever its age. With a source, one observed at 1'000
  // turns stale at 44'201.
  v.stale = !slot.observed.source || now - slot.observed.at > kStaleLimit;
  if (slot.observed.source) v.observed_at = slot.observed.at;
  v.source = slot.observed.source;
  return v;
}

// Only a stop line carries a window and figures. Kinds not listed give null, so a new blocking
// kind needs its own case to be shown.
std::optional<QuotaBlock> block_of(const QuotaDecision& d) {
  using K = QuotaDecision::Kind;
  switch (d.kind) {
    case K::AuthRejected:
      return QuotaBlock{"authRejected", std::nullopt, std::nullopt, std::nullopt};
    case K::UsedUp:
      return QuotaBlock{"usedUp", std::nullopt, std::nullopt, std::nullopt};
    case K::NoReading:
      return QuotaBlock{"noReading", std::nullopt, std::nullopt, std::nullopt};
    case K::StopLine:
      return QuotaBlock{"stopLine", d.window, d.remaining, d.reserve};
    default:
      return std::nullopt;
  }
}

namespace {

OfficialQuotaStatus status_of(database::Database* db, bool with_computer_history) {
  OfficialQuotaStatus out;
  const auto now = now_unix_secs();
  out.available = chatgpt_login_usable();
  std::optional<std::string> account_plan;
  if (out.available) {
    const auto probe = login_probe();
    if (probe.plan_type) account_plan = probe.plan_type();
  }
  std::optional<std::int64_t> weekly_start;
  {
    auto state = lock_state();
    out.plan_type = state->plan_type;
    // The login's plan fills in only while there is no reading; once windows exist, a plan missing
    // from the state stays missing.
    if (!out.plan_type && !state->windows) out.plan_type = account_plan;
    std::vector<QuotaWindow> present;
    if (state->windows) {
      for (int i = 0; i < 3; ++i) {
        const auto& slot = (*state->windows)[static_cast<std::size_t>(i)];
        if (!slot.window) continue;
        present.push_back(static_cast<QuotaWindow>(i));
        auto view = window_view(slot, now);
        (i == 0 ? out.short_window : i == 1 ? out.weekly : out.monthly) = view;
      }
      const auto& weekly = (*state->windows)[1].window;
      // The window's start is its reset minus its length: a reset at 1'000'000 with 10'080 minutes
      // gives 1'000'000 - 604'800 = 395'200.
      if (weekly && weekly->window_minutes && weekly->resets_at && *weekly->window_minutes > 0)
        weekly_start = *weekly->resets_at - *weekly->window_minutes * 60;
      if (state->last_observation) {
        out.observed_at = state->last_observation->first;
        out.source = state->last_observation->second;
      }
    }
    auto policy = quota_policy::current_policy(out.plan_type, present);
    out.applicable_windows = std::move(policy.applicable_windows);
    out.policy = std::move(policy.status);
    out.ordinary_usage_allowed = state->ordinary_usage_allowed;
    out.exhausted = state->exhausted;
    out.auth_blocked = state->auth_blocked;
    out.refreshing = refreshing_flag().load();
    out.last_error = state->last_error;
    out.settings = settings_snapshot();
    out.inflight_official = inflight_official().load();
    // Evaluated with the same settings and in-flight count that were just put in the record, so
    // the block shown agrees with them.
    out.blocked = block_of(evaluate(*state, now, out.settings, out.inflight_official));
    out.request_cost_estimate = state->request_cost_estimate > 0 ? state->request_cost_estimate : 1.0;
    if (with_computer_history) out.computer_history = chronicle_guard::status();
  }
  if (weekly_start && db) out.official_cost_usd = weekly_cost(*db, *weekly_start);
  return out;
}

}  // namespace

OfficialQuotaStatus status(database::Database* db) { return status_of(db, true); }

OfficialQuotaStatus quota_only_status(database::Database* db) { return status_of(db, false); }

AppResult<QuotaSettings> save_settings(database::Database& db, const QuotaSettings& settings) {
  // Unset reserves pass, 100 passes and 101 is refused, before anything is written.
  for (const auto& p :
       {settings.short_reserve_percent, settings.weekly_reserve_percent, settings.monthly_reserve_percent}) {
    if (p && *p > 100) return fail(AppError::msg("保留比例必须是 0 到 100 之间的整数"));
  }
  const std::string json = record::to_compact(settings);
  // Stored before being applied: when the write fails, the settings in memory stay as they were.
  if (auto stored = database::dao::settings::set_setting(db, "official_quota_settings", json); !stored) {
    return fail(AppError::msg(fmt::format("保存官方额度设置失败：{}", stored.error().display())));
  }
  // Must be taken before set_settings, because the comparisons below need the previous values.
  const auto old = settings_snapshot();
  set_settings(settings);
  const auto now = now_unix_secs();
  if (settings.official_first || settings.hard_stop) needs_refresh(now, 60);
  const bool switches_changed =
      old.hard_stop != settings.hard_stop || old.pause_computer_history != settings.pause_computer_history;
  if (switches_changed) {
    spdlog::info("[QuotaHardStop] settings: hard_stop={} pause_computer_history={} stop_recorder_process={}",
                 settings.hard_stop, settings.pause_computer_history, settings.stop_recorder_process);
  }
  const auto old_lines = lines(old);
  const auto new_lines = lines(settings);
  if (old_lines != new_lines) {
    spdlog::info("[QuotaHardStop] stop line moved: {} -> {}",
                 fmt::format("5h {}% / weekly {}% / monthly {}%", old_lines[0], old_lines[1], old_lines[2]),
                 fmt::format("5h {}% / weekly {}% / monthly {}%", new_lines[0], new_lines[1], new_lines[2]));
    bool lowered = false;
    // One lowered line is enough even if another rose: 20/10/0 to 30/5/0 counts as lowered.
    for (std::size_t i = 0; i < 3; ++i) lowered = lowered || new_lines[i] < old_lines[i];
    std::optional<chronicle_guard::GuardNotice> notice;
    {
      std::lock_guard lock(chronicle_guard::guard_lock());
      auto g = chronicle_guard::load_state();
      // The change is saved before enforce runs, within the same hold of the guard lock, so no
      // other holder of that lock comes between the two.
      if (lowered && g.paused_at) {
        g.line_changed_at = now;
        chronicle_guard::save_state(g);
      }
      notice = chronicle_guard::enforce(now);
    }
    // Sent after the guard lock is released, so delivering the notice does not hold it.
    if (notice) chronicle_guard::send_notice(*notice);
  } else if (switches_changed) {
    chronicle_guard::reconcile(now);
  }
  return settings;
}

std::optional<std::array<std::optional<int>, 3>> tray_figures(std::int64_t now) {
  auto state = lock_state();
  if (!state->windows) return std::nullopt;
  std::array<std::optional<int>, 3> out;
  bool any = false;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& slot = (*state->windows)[i];
    if (!slot.window) continue;
    // Past its reset, the figure describes a period that is over.
    if (slot.window->resets_at && *slot.window->resets_at <= now) continue;
    if (!slot.observed.source || now - slot.observed.at > kStaleLimit) continue;
    out[i] = static_cast<int>(std::lround(remaining_of(*slot.window)));
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<std::string> tray_line(std::int64_t now) {
  const auto figures = tray_figures(now);
  if (!figures) return std::nullopt;
  const auto l = proxy::core::ui_language_index();
  static constexpr std::string_view kTitle[] = {"ChatGPT quota left: ", "官方额度剩余：", "官方額度剩餘：",
                                                "ChatGPT の残り枠: "};
  static constexpr std::string_view kLabels[4][3] = {{"5h", "week", "month"},
                                                     {"5 小时", "本周", "本月"},
                                                     {"5 小時", "本週", "本月"},
                                                     {"5 時間", "今週", "今月"}};
  std::string parts;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(*figures)[i]) continue;
    if (!parts.empty()) parts += " \u00b7 ";
    // Figures of 80, none and 40 in English give "ChatGPT quota left: 5h 80% · month 40%"; a
    // language index above 3 uses entry 1.
    parts += fmt::format("{} {}%", kLabels[l > 3 ? 1 : l][i], *(*figures)[i]);
  }
  if (parts.empty()) return std::nullopt;
  return std::string(kTitle[l > 3 ? 1 : l]) + parts;
}

}  // namespace larkspan::official_quota
