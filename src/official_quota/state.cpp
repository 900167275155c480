// The live quota (one tracker per process: the windows' state, the settings, the
// request-path counters, the login probe and the refresh starter, read against one
// clock), the request-path updates and the login facts read from Codex's
// login cache.
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/support/base64.hpp"
#include "base/support/text.hpp"
#include "codex/login_cache/login_cache.hpp"
#include "official_quota/official_quota.hpp"

namespace larkspan::official_quota {

namespace {

/// The tracker in use: the process's own unless a scope put another in its place.
std::atomic<QuotaTracker*>& current_tracker() {
  static QuotaTracker process;
  static std::atomic<QuotaTracker*> current{&process};
  return current;
}

}  // namespace

std::int64_t system_clock_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

QuotaTracker::QuotaTracker(UnixClock clock)
    : clock_(clock ? std::move(clock) : UnixClock(&system_clock_secs)) {}

QuotaSettings QuotaTracker::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void QuotaTracker::set_settings(const QuotaSettings& settings) {
  {
    std::lock_guard lock(settings_mutex_);
    settings_ = settings;
  }
  official_first.store(settings.official_first);
}

void QuotaTracker::set_login_probe(LoginProbe probe) {
  std::lock_guard lock(probe_mutex_);
  probe_ = std::move(probe);
}

LoginProbe QuotaTracker::login_probe() {
  std::lock_guard lock(probe_mutex_);
  if (!probe_) probe_ = login_cache_probe();
  return *probe_;
}

void QuotaTracker::set_refresh_starter(std::function<void()> starter) {
  std::lock_guard lock(starter_mutex_);
  starter_ = std::move(starter);
}

std::function<void()> QuotaTracker::refresh_starter() const {
  std::lock_guard lock(starter_mutex_);
  return starter_;
}

QuotaTracker& tracker() { return *current_tracker().load(std::memory_order_acquire); }

TrackerScope::TrackerScope(UnixClock clock)
    : own_(std::make_unique<QuotaTracker>(std::move(clock))),
      previous_(current_tracker().exchange(own_.get(), std::memory_order_acq_rel)) {}

TrackerScope::~TrackerScope() { current_tracker().store(previous_, std::memory_order_release); }

StateLock::StateLock(QuotaTracker& tracker) : guard_(tracker.state_mutex_), state_(&tracker.state_) {}

LoginProbe login_cache_probe() {
  LoginProbe p;
  p.login_usable = [] {
    auto kind = codex_login_cache::inspect_login_cache();
    return kind && *kind == codex_login_cache::LoginKind::ChatGpt;
  };
  p.account_id = []() -> AppResult<std::optional<std::string>> {
    auto account = codex_login_cache::read_chatgpt_account();
    if (!account) return fail(std::move(account.error()));
    if (!*account) return std::optional<std::string>();
    return (*account)->account_id;
  };
  p.plan_type = []() -> std::optional<std::string> {
    auto account = codex_login_cache::read_chatgpt_account();
    if (!account || !*account) return std::nullopt;
    return (*account)->plan_type;
  };
  return p;
}

std::int64_t now_unix_secs() { return tracker().now(); }

QuotaSettings settings_snapshot() { return tracker().settings(); }

void set_settings(const QuotaSettings& settings) { tracker().set_settings(settings); }

std::atomic<std::uint64_t>& inflight_official() { return tracker().inflight_official; }
std::atomic<bool>& official_first_flag() { return tracker().official_first; }
std::atomic<bool>& refreshing_flag() { return tracker().refreshing; }
std::atomic<std::uint64_t>& refresh_generation() { return tracker().refresh_generation; }
std::weak_ptr<const void>& read_under_way() { return tracker().read_under_way; }
std::atomic<std::int64_t>& last_official_request_at() { return tracker().last_official_request_at; }

QuotaDecision evaluate_now(std::int64_t now, const QuotaSettings& settings) {
  auto state = lock_state();
  return evaluate(*state, now, settings, inflight_official().load());
}

void observe_rate_limit_headers(const std::function<std::optional<std::string>(std::string_view)>& header) {
  const auto windows = windows_from_headers(header);
  auto state = lock_state();
  apply_header_windows(*state, windows, now_unix_secs());
}

void set_login_probe(LoginProbe probe) { tracker().set_login_probe(std::move(probe)); }

LoginProbe login_probe() { return tracker().login_probe(); }

bool chatgpt_login_usable() {
  const auto probe = login_probe();
  return probe.login_usable && probe.login_usable();
}

std::pair<AccountState, std::string> current_account_id() {
  if (!chatgpt_login_usable()) return {AccountState::Unavailable, {}};
  const auto probe = login_probe();
  if (!probe.account_id) return {AccountState::None, {}};
  auto id = probe.account_id();
  if (!id || !*id || (*id)->empty()) return {AccountState::None, {}};
  return {AccountState::Id, std::move(**id)};
}

void check_account_switch(std::int64_t now) {
  const auto probe = login_probe();
  if (!probe.account_id) return;
  auto id = probe.account_id();
  if (!id || !*id || (*id)->empty()) return;
  bool changed = false;
  {
    auto state = lock_state();
    changed = switch_account_if_changed(*state, *id);
  }
  if (changed) {
    spdlog::info("[official-quota] 本机 ChatGPT 登录换了账号，清掉上一个账号的额度状态");
    needs_refresh(now, 0);
  }
}

void set_refresh_starter(std::function<void()> starter) { tracker().set_refresh_starter(std::move(starter)); }

void needs_refresh(std::int64_t now, std::int64_t min_age) {
  std::optional<std::int64_t> reference;
  {
    auto state = lock_state();
    reference = next_refresh_at(*state);
  }
  if (reference && now - *reference < min_age) return;
  if (refreshing_flag().load()) return;
  if (auto starter = tracker().refresh_starter()) starter();
}

}  // namespace larkspan::official_quota
