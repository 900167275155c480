// The process-wide quota state, settings and counters, the request-path updates
// and the login facts read from Codex's login cache.
#include <spdlog/spdlog.h>

#include <chrono>

#include "codex/login_cache/login_cache.hpp"
#include "usage/official_quota/official_quota.hpp"

namespace larkspan::official_quota {

namespace {

// Each value has a mutex of its own, and the functions below take one of them at a time, so no
// lock order has to be kept. Callbacks are copied out under their mutex and run after it is
// released.
struct Globals {
  std::mutex state_mutex;
  OfficialQuotaState state;
  std::mutex settings_mutex;
  QuotaSettings settings;
  std::mutex probe_mutex;
  std::optional<LoginProbe> probe;
  std::mutex starter_mutex;
  std::function<void()> starter;
};

// A function-local static is built on first use and its construction is thread-safe, so callers in
// other translation units need no set-up order.
Globals& globals() {
  static Globals g;
  return g;
}

}  // namespace

LoginProbe login_cache_probe() {
  LoginProbe p;
  p.login_usable = [] {
    auto kind = codex_auth_vault::inspect_login_cache();
    // A failed inspection tests false here, so an unreadable cache counts as no usable login
    // instead of raising an error.
    return kind && *kind == codex_auth_vault::LoginKind::ChatGpt;
  };
  p.account_id = []() -> AppResult<std::optional<std::string>> {
    auto account = codex_auth_vault::read_chatgpt_account();
    // Three outcomes stay apart: a read failure is passed on as an error, a cache without an
    // account gives an empty optional, and otherwise the id is returned.
    if (!account) return fail(std::move(account.error()));
    if (!*account) return std::optional<std::string>();
    return (*account)->account_id;
  };
  p.plan_type = []() -> std::optional<std::string> {
    auto account = codex_auth_vault::read_chatgpt_account();
    if (!account || !*account) return std::nullopt;
    return (*account)->plan_type;
  };
  return p;
}

std::int64_t now_unix_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

QuotaSettings settings_snapshot() {
  std::lock_guard lock(globals().settings_mutex);
  return globals().settings;
}

void set_settings(const QuotaSettings& settings) {
  {
    std::lock_guard lock(globals().settings_mutex);
    globals().settings = settings;
  }
  official_first_flag().store(settings.official_first);
}

// The non-recursive state_mutex is held as long as this object lives. A thread that holds one must
// not create a second, and must not keep the state pointer beyond it.
StateLock::StateLock() : guard_(globals().state_mutex), state_(&globals().state) {}

std::atomic<std::uint64_t>& inflight_official() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}
std::atomic<bool>& official_first_flag() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<bool>& refreshing_flag() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<std::uint64_t>& refresh_generation() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}
std::atomic<std::int64_t>& last_official_request_at() {
  static std::atomic<std::int64_t> v{0};
  return v;
}

QuotaDecision evaluate_now(std::int64_t now, const QuotaSettings& settings) {
  auto state = lock_state();
  return evaluate(*state, now, settings, inflight_official().load());
}

void observe_rate_limit_headers(const std::function<std::optional<std::string>(std::string_view)>& header) {
  // The headers are parsed before the lock is taken, so the caller's lookup function does not run
  // under state_mutex.
  const auto windows = windows_from_headers(header);
  auto state = lock_state();
  apply_header_windows(*state, windows, now_unix_secs());
}

void set_login_probe(LoginProbe probe) {
  std::lock_guard lock(globals().probe_mutex);
  globals().probe = std::move(probe);
}

LoginProbe login_probe() {
  std::lock_guard lock(globals().probe_mutex);
  // The login cache probe is installed on the first read unless another was set before. The caller
  // gets a copy, so its functions run without probe_mutex.
  if (!globals().probe) globals().probe = login_cache_probe();
  return *globals().probe;
}

bool chatgpt_login_usable() {
  const auto probe = login_probe();
  return probe.login_usable && probe.login_usable();
}

std::pair<AccountState, std::string> current_account_id() {
  if (!chatgpt_login_usable()) return {AccountState::Unavailable, {}};
  const auto probe = login_probe();
  if (!probe.account_id) return {AccountState::None, {}};
  auto id = probe.account_id();
  // A failed read, a missing account and an empty id all end as None; Unavailable is kept for a
  // login that is not usable.
  if (!id || !*id || (*id)->empty()) return {AccountState::None, {}};
  return {AccountState::Id, std::move(**id)};
}

void check_account_switch(std::int64_t now) {
  const auto probe = login_probe();
  if (!probe.account_id) return;
  auto id = probe.account_id();
  // Without a readable id nothing is changed, so a passing read failure does not wipe the state of
  // the current account.
  if (!id || !*id || (*id)->empty()) return;
  bool changed = false;
  {
    auto state = lock_state();
    changed = switch_account_if_changed(*state, *id);
  }
  // This runs after the state lock is gone because needs_refresh takes the same mutex and would
  // deadlock inside the block above.
  if (changed) {
    spdlog::info("[official-quota] 本机 ChatGPT 登录换了账号，清掉上一个账号的额度状态");
    needs_refresh(now, 0);
  }
}

void set_refresh_starter(std::function<void()> starter) {
  std::lock_guard lock(globals().starter_mutex);
  globals().starter = std::move(starter);
}

void needs_refresh(std::int64_t now, std::int64_t min_age) {
  std::optional<std::int64_t> reference;
  {
    auto state = lock_state();
    reference = next_refresh_at(*state);
  }
  // With a reference of 1000 and a min_age of 60, a call at 1050 stops here and one at 1060 goes
  // on. Without a reference the age test is skipped.
  if (reference && now - *reference < min_age) return;
  if (refreshing_flag().load()) return;
  std::function<void()> starter;
  {
    std::lock_guard lock(globals().starter_mutex);
    starter = globals().starter;
  }
  if (starter) starter();
}

void reset_for_tests() {
  {
    auto state = lock_state();
    *state = OfficialQuotaState{};
  }
  // The login probe, the refresh starter and refresh_generation are not reset and carry over from
  // one test to the next.
  set_settings(QuotaSettings{});
  inflight_official() = 0;
  refreshing_flag() = false;
  last_official_request_at() = 0;
}

}  // namespace larkspan::official_quota
