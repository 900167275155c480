// The pure rules of the official quota: reserves, the decision, the reserve-line
// proximity, the projection, slot classification and merging, readings, header
// windows and the account switch.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/support/text.hpp"
#include "official_quota/official_quota.hpp"

namespace larkspan::official_quota {

namespace {

// Greatest age in seconds of a reading that evaluate still accepts. A hard stop blocks requests on
// the strength of the number, so it demands a much fresher one.
constexpr std::int64_t kStaleLimit = 43'200;
constexpr std::int64_t kHardStopStaleLimit = 600;

// Returns a reference into s, so the settings must outlive the result. Anything other than Short
// or Weekly is taken as monthly.
const std::optional<std::uint8_t>& own_percent(const QuotaSettings& s, QuotaWindow w) {
  switch (w) {
    case QuotaWindow::Short:
      return s.short_reserve_percent;
    case QuotaWindow::Weekly:
      return s.weekly_reserve_percent;
    default:
      return s.monthly_reserve_percent;
  }
}

// Keeps the search for the lowest window in evaluate well defined, since a plain < is false both
// ways for NaN.
bool total_less(double a, double b) {
  // Total order of floats: NaN sorts after every number.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "300" parses, while "300s", "+300" and an out-of-range value
  // give nullopt.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars ignores the locale, so the decimal point is always a dot. It also accepts "inf" and
  // "nan", which is why header_window checks for finite values.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Allows tab and the printable ASCII range from space to tilde; an empty value passes and is
// turned down later by the number parsers.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// Reads one window from three headers, for example x-codex-primary-used-percent. Only the used
// percentage is required; a missing or malformed length or reset time is simply left empty.
std::optional<QuotaWindowReading> header_window(
    const std::function<std::optional<std::string>(std::string_view)>& header, std::string_view prefix) {
  auto read = [&](std::string_view suffix) -> std::optional<std::string> {
    auto v = header(fmt::format("x-codex-{}-{}", prefix, suffix));
    if (!v || !visible_ascii(*v)) return std::nullopt;
    return std::string(text::trim(*v));
  };
  std::optional<double> used;
  if (auto t = read("used-percent")) used = parse_double(*t);
  std::optional<std::int64_t> minutes, reset;
  if (auto t = read("window-minutes")) minutes = parse_i64(*t);
  if (auto t = read("reset-at")) reset = parse_i64(*t);
  if (!used || !std::isfinite(*used)) return std::nullopt;
  // Zero use with no length and no reset time is an empty placeholder, not a full quota; accepting
  // it would overwrite a real reading in merge. Zero use with a length of 300 is kept.
  if (*used == 0 && (!minutes || *minutes == 0) && !reset) return std::nullopt;
  return QuotaWindowReading{minutes, reset, *used};
}

std::optional<std::int64_t> json_i64(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // Boost.JSON may hold a whole number as signed or unsigned, so both are taken, but one above
  // INT64_MAX is dropped because the cast would change it. Fractions and strings give nullopt.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

// The JSON counterpart of header_window: usedPercent must be a finite number, the other two fields
// may be absent.
std::optional<QuotaWindowReading> json_window(const boost::json::value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  const auto* used = o.if_contains("usedPercent");
  if (used == nullptr || !used->is_number()) return std::nullopt;
  const double u = used->to_number<double>();
  if (!std::isfinite(u)) return std::nullopt;
  return QuotaWindowReading{json_i64(o.if_contains("windowDurationMins")),
                            json_i64(o.if_contains("resetsAt")), u};
}

}  // namespace

std::optional<double> reserve_of(const QuotaSettings& s, QuotaWindow w) {
  if (const auto& own = own_percent(s, w)) {
    // An own value of 0 switches the reserve off for this window, even if a preset stop line is
    // chosen. An empty own value falls through to the preset.
    if (*own == 0) return std::nullopt;
    return static_cast<double>(*own);
  }
  switch (s.stop_line) {
    case StopLine::Relaxed:
      return 25.0;
    case StopLine::Balanced:
      return 10.0;
    case StopLine::Most:
      return 5.0;
    default:
      return std::nullopt;
  }
}

// The clamp matters when use is reported above 100: 104% used gives 0 remaining, not -4.
double remaining_of(const QuotaWindowReading& w) { return std::clamp(100.0 - w.used_percent, 0.0, 100.0); }

// The checks run from strongest to weakest: a rejected login, a used-up quota, a reading too old
// to judge, then the reserves. A later check may rely on the earlier ones having passed, so the
// order decides which reason is reported.
QuotaDecision evaluate(const OfficialQuotaState& state, std::int64_t now, const QuotaSettings& settings,
                       std::uint64_t inflight) {
  using K = QuotaDecision::Kind;
  if (state.auth_blocked) return {K::AuthRejected};
  if (state.exhausted || state.ordinary_usage_allowed == false) return {K::UsedUp};
  if (!state.windows) return {K::NoReading};
  const std::int64_t limit = settings.hard_stop ? kHardStopStaleLimit : kStaleLimit;
  const auto& slots = *state.windows;
  bool any = false;
  for (const auto& slot : slots) {
    if (!slot.window) continue;
    any = true;
    // Once the reset time is reached the percentage describes a window that has ended, so it no
    // longer counts, however recent it is.
    if (slot.window->resets_at && *slot.window->resets_at <= now) return {K::NoReading};
    // One stale window spoils the whole reading. An age exactly equal to the limit is still
    // accepted.
    if (!slot.observed.source || now - slot.observed.at > limit) return {K::NoReading};
  }
  if (!any) {
    // Without any window, an explicit and recent statement that ordinary use is allowed is enough;
    // the reserve loop below then finds nothing to check.
    const bool fresh_allowance = state.ordinary_usage_allowed == true && state.allowance_observed_at &&
                                 now - *state.allowance_observed_at <= limit;
    if (!fresh_allowance) return {K::NoReading};
  }
  // Under a hard stop, running requests are charged in advance. With an estimate of 1.5 and 2 in
  // flight the margin is 3, so 12.5% remaining counts as 9.5% and hits a reserve of 10. Without an
  // estimate each request counts as 1 point.
  const double margin = settings.hard_stop
                            ? (state.request_cost_estimate > 0 ? state.request_cost_estimate : 1.0) *
                                  static_cast<double>(inflight)
                            : 0.0;
  std::optional<QuotaDecision> hit;
  for (int i = 0; i < 3; ++i) {
    const auto& slot = slots[static_cast<std::size_t>(i)];
    if (!slot.window) continue;
    const auto window = static_cast<QuotaWindow>(i);
    const auto reserve = reserve_of(settings, window);
    if (!reserve) continue;
    const double remaining = remaining_of(*slot.window);
    if (*reserve >= remaining - margin) {
      // The window with the least remaining is reported, and on a tie the shorter one stays. The
      // stored value is the real remaining share, without the margin.
      if (!hit || total_less(remaining, hit->remaining))
        hit = QuotaDecision{K::StopLine, window, remaining, *reserve};
    }
  }
  if (hit) return *hit;
  return {K::Allowed};
}

// True also when there is nothing to judge by or requests are already stopped. Otherwise it warns
// within 5 points of a reserve: with a reserve of 10, 15% remaining is near and 15.1% is not.
bool near_reserve_line(const OfficialQuotaState& state, std::int64_t now, const QuotaSettings& settings,
                       std::uint64_t inflight) {
  if (!state.windows) return true;
  if (!evaluate(state, now, settings, inflight).allowed()) return true;
  for (int i = 0; i < 3; ++i) {
    const auto& slot = (*state.windows)[static_cast<std::size_t>(i)];
    if (!slot.window) continue;
    auto reserve = reserve_of(settings, static_cast<QuotaWindow>(i));
    if (reserve && remaining_of(*slot.window) - *reserve <= 5.0) return true;
  }
  return false;
}

// Returns a past moment, the later of the last attempt and the oldest observation, and adds no
// interval itself. Observations at 100 and 160 with an attempt at 130 give 130. The result is
// empty when there is neither.
std::optional<std::int64_t> next_refresh_at(const OfficialQuotaState& state) {
  std::optional<std::int64_t> observed;
  if (state.windows) {
    const auto& s = *state.windows;
    // Both the short and weekly slots must have been observed, even if found empty; the monthly
    // slot counts only when it holds a window. The minimum is used because the set is only as
    // fresh as its oldest part.
    if (s[0].observed.source && s[1].observed.source) {
      observed = std::min(s[0].observed.at, s[1].observed.at);
      if (s[2].window) {
        if (s[2].observed.source) {
          observed = std::min(*observed, s[2].observed.at);
        } else {
          observed.reset();
        }
      }
    }
  }
  if (state.last_attempt_at && observed) return std::max(*state.last_attempt_at, *observed);
  return state.last_attempt_at ? state.last_attempt_at : observed;
}

// Extends the average use so far to the reset. For a 300-minute window with 9000 of 18000 seconds
// gone and 30% used, another 30% is expected, which leaves 40%.
std::optional<double> projected_remaining(const QuotaWindowReading& w, std::int64_t now) {
  if (!w.window_minutes || *w.window_minutes <= 0 || !w.resets_at) return std::nullopt;
  const std::int64_t length = *w.window_minutes * 60;
  const std::int64_t left = *w.resets_at - now;
  // A reset that has passed, or one further away than the window is long, does not fit the
  // reading, so no projection is made.
  if (left <= 0 || left > length) return std::nullopt;
  const std::int64_t elapsed = length - left;
  // Early use says little about the rate, so a quarter of the window must have passed, or 21600
  // seconds if that is less: 4500 seconds for 300 minutes, 21600 for 10080. This also keeps the
  // division below away from zero.
  if (elapsed <= 0 || elapsed < std::min<std::int64_t>(length / 4, 21'600)) return std::nullopt;
  const double used = std::clamp(w.used_percent, 0.0, 100.0);
  const double projected = 100.0 - used - static_cast<double>(left) * (used / static_cast<double>(elapsed));
  return std::clamp(projected, 0.0, 100.0);
}

// Sorts windows into short, weekly and monthly by length and not by the name they came under, so a
// primary window of 10080 minutes lands in slot 1.
std::array<std::optional<QuotaWindowReading>, 3> classify(std::optional<QuotaWindowReading> primary,
                                                          std::optional<QuotaWindowReading> secondary) {
  std::array<std::optional<QuotaWindowReading>, 3> out;
  auto place = [&](std::optional<QuotaWindowReading> w, bool is_primary) {
    if (!w) return;
    std::size_t slot = is_primary ? 0 : 1;
    if (w->window_minutes && *w->window_minutes > 0) {
      // The upper bounds are inclusive: 1440 minutes is still short and 20160 still weekly.
      // Without a positive length, primary goes to slot 0 and secondary to slot 1.
      slot = *w->window_minutes <= 1440 ? 0 : (*w->window_minutes <= 20'160 ? 1 : 2);
    }
    // If both windows fall into the same slot the primary one wins, because it is placed first.
    if (!out[slot]) out[slot] = std::move(w);
  };
  place(std::move(primary), true);
  place(std::move(secondary), false);
  return out;
}

void merge(OfficialQuotaState& state, const std::array<std::optional<QuotaWindowReading>, 3>& incoming,
           std::int64_t at, QuotaSource source) {
  if (!state.windows) state.windows.emplace();
  for (std::size_t i = 0; i < 3; ++i) {
    // Headers may carry just some of the windows, so a gap there keeps the old value. From the app
    // server a gap means the window does not exist, and the slot is emptied below.
    if (!incoming[i] && source == QuotaSource::Headers) continue;
    auto& slot = (*state.windows)[i];
    // Results can arrive out of order, so an older one must not replace a newer slot; at equal
    // times the later call wins.
    if (slot.observed.source && slot.observed.at > at) continue;
    slot.window = incoming[i];
    // Recorded even when the window is empty, so next_refresh_at can tell an observed absence from
    // a slot not yet looked at.
    slot.observed = {at, source};
  }
  if (!state.last_observation || at >= state.last_observation->first) state.last_observation = {{at, source}};
}

void apply_reading(OfficialQuotaState& state, const QuotaReading& reading, std::int64_t taken_at) {
  state.ordinary_usage_allowed = reading.ordinary_usage_allowed;
  // A reading that says nothing about the allowance leaves exhausted as it was; a stated true or
  // false replaces it.
  if (reading.ordinary_usage_allowed) state.exhausted = !*reading.ordinary_usage_allowed;
  state.auth_blocked = false;
  state.last_error.reset();
  if (reading.plan_type) state.plan_type = reading.plan_type;
  // The time is dropped along with the allowance, so evaluate cannot pair an old time with a
  // missing statement.
  state.allowance_observed_at =
      reading.ordinary_usage_allowed ? std::optional<std::int64_t>(taken_at) : std::nullopt;
  merge(state, {reading.short_window, reading.weekly, reading.monthly}, taken_at, QuotaSource::AppServer);
}

// Windows, flags and the cost estimate belong to one account, so a changed id discards them all;
// the new id must be set after the reset, which would wipe it. Going from no id to a known one
// counts as a change too.
bool switch_account_if_changed(OfficialQuotaState& state, const std::optional<std::string>& account_id) {
  if (state.account_id == account_id) return false;
  const auto reminded = std::optional<std::int64_t>{};
  state = OfficialQuotaState{};
  state.reminded_reset_at = reminded;
  state.account_id = account_id;
  return true;
}

std::array<std::optional<QuotaWindowReading>, 3> windows_from_headers(
    const std::function<std::optional<std::string>(std::string_view)>& header) {
  return classify(header_window(header, "primary"), header_window(header, "secondary"));
}

void apply_header_windows(OfficialQuotaState& state,
                          const std::array<std::optional<QuotaWindowReading>, 3>& windows, std::int64_t now) {
  state.exhausted = false;
  state.auth_blocked = false;
  if (state.windows) {
    // Must be measured before merge replaces the old windows. A pair counts only with equal reset
    // times, since a fall in use after a reset says nothing about the cost of a request.
    double rise = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& old = (*state.windows)[i].window;
      const auto& fresh = windows[i];
      if (!old || !fresh || old->resets_at != fresh->resets_at) continue;
      rise = std::max(rise, fresh->used_percent - old->used_percent);
    }
    // The estimate rises at once and falls slowly: from 4, a rise of 1 gives max(3.6, 1) = 3.6,
    // while a rise of 6 gives 6. A single rise is limited to between 0.5 and 10, and without a
    // rise the estimate stays.
    if (rise > 0)
      state.request_cost_estimate = std::max(state.request_cost_estimate * 0.9, std::clamp(rise, 0.5, 10.0));
  }
  // With no usable header window merge is skipped, as it would still move last_observation forward
  // although nothing was observed.
  if (std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w.has_value(); })) {
    merge(state, windows, now, QuotaSource::Headers);
  }
}

AppResult<QuotaReading> read_rate_limits(const boost::json::value& result) {
  const auto* root = result.if_object();
  const auto* limits = root ? root->if_contains("rateLimits") : nullptr;
  // Only a missing or malformed rateLimits object is an error. Bad windows, plan or allowance
  // inside an otherwise valid result are left empty.
  if (limits == nullptr || !limits->is_object()) return fail(AppError::msg("rateLimits missing"));
  const auto& l = limits->get_object();
  QuotaReading r;
  auto slots = classify(json_window(l.if_contains("primary")), json_window(l.if_contains("secondary")));
  r.short_window = slots[0];
  r.weekly = slots[1];
  r.monthly = slots[2];
  if (const auto* plan = l.if_contains("planType"); plan && plan->is_string())
    r.plan_type = std::string(plan->get_string());
  // The allowance is read from the root object, beside rateLimits, and not from inside it.
  if (const auto* allowed = root->if_contains("ordinaryUsageAllowed"); allowed && allowed->is_bool())
    r.ordinary_usage_allowed = allowed->get_bool();
  return r;
}

std::optional<std::string> account_plan_type(const boost::json::value& result) {
  const auto* root = result.if_object();
  const auto* account = root ? root->if_contains("account") : nullptr;
  if (account == nullptr || !account->is_object()) return std::nullopt;
  const auto* plan = account->get_object().if_contains("planType");
  // A blank plan counts as none, but the check alone trims: a plan with surrounding spaces is
  // returned unchanged.
  if (plan == nullptr || !plan->is_string() || text::trim(std::string_view(plan->get_string())).empty())
    return std::nullopt;
  return std::string(plan->get_string());
}

std::string quota_reading_state_text(const QuotaDecision& d) {
  using K = QuotaDecision::Kind;
  switch (d.kind) {
    case K::AuthRejected:
      return "official login was rejected";
    case K::UsedUp:
      return "official quota is used up";
    case K::NoReading:
      return "no quota reading yet";
    case K::StopLine: {
      // window, remaining and reserve carry meaning only for StopLine, so the other cases do not
      // read them.
      const char* name = d.window == QuotaWindow::Short
                             ? "5-hour"
                             : (d.window == QuotaWindow::Weekly ? "weekly" : "monthly");
      return fmt::format("the {} window is down to {:.0f}% (stop line {:.0f}%)", name, d.remaining,
                         d.reserve);
    }
    default:
      return "official quota is available";
  }
}

}  // namespace larkspan::official_quota
