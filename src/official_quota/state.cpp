// The live quota (one tracker per process: the windows' state, the settings, the
// request-path counters, the login probe and the refresh starter, read against one
// clock), the request-path updates and the login facts read from Codex's
// authentication cache.
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>

#include "codex/config/codex_config.hpp"
#include "base/support/base64.hpp"
#include "base/support/text.hpp"
#include "official_quota/official_quota.hpp"

namespace larkspan::official_quota {

namespace {

/// The tracker in use: the process's own unless a scope put another in its place.
std::atomic<QuotaTracker*>& current_tracker() {
  static QuotaTracker process;
  static std::atomic<QuotaTracker*> current{&process};
  return current;
}

/// Overwrites a text that held credentials before it is released.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::optional<boost::json::value> read_auth_file() {
  std::ifstream in(codex_config::get_codex_auth_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  Wiped raw{std::move(buffer).str()};
  boost::system::error_code ec;
  auto value = boost::json::parse(raw.text, ec);
  if (ec) return boost::json::value(nullptr);
  return value;
}

const boost::json::object* tokens_of(const boost::json::value& auth) {
  const auto* o = auth.if_object();
  const auto* t = o ? o->if_contains("tokens") : nullptr;
  return t ? t->if_object() : nullptr;
}

std::optional<std::string> text_member(const boost::json::object* o, std::string_view key) {
  const auto* v = o ? o->if_contains(key) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

/// The claims of a JSON web token (the middle part), or null.
boost::json::value jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first == std::string_view::npos ? 0 : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return nullptr;
  auto decoded = base64::url_decode(token.substr(first + 1, second - first - 1));
  if (!decoded) return nullptr;
  Wiped claims_text{std::move(*decoded)};
  boost::system::error_code ec;
  auto claims = boost::json::parse(claims_text.text, ec);
  return ec ? boost::json::value(nullptr) : claims;
}

}  // namespace

std::int64_t system_clock_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

QuotaTracker::QuotaTracker(UnixClock clock) : clock_(clock ? std::move(clock) : UnixClock(&system_clock_secs)) {}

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
  if (!probe_) probe_ = auth_file_probe();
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

LoginProbe auth_file_probe() {
  LoginProbe p;
  p.login_usable = [] {
    auto auth = read_auth_file();
    if (!auth) return false;
    const auto* tokens = tokens_of(*auth);
    auto access = text_member(tokens, "access_token");
    if (!access || text::trim(*access).empty()) return false;
    Wiped wipe{*access};
    const auto claims = jwt_claims(*access);
    if (const auto* c = claims.if_object()) {
      if (const auto* exp = c->if_contains("exp"); exp && exp->is_number()) {
        return exp->to_number<double>() > static_cast<double>(now_unix_secs());
      }
    }
    return true;
  };
  p.account_id = []() -> AppResult<std::optional<std::string>> {
    auto auth = read_auth_file();
    if (!auth) return std::optional<std::string>{};
    if (auth->is_null()) return fail(AppError::msg("auth.json is not valid JSON"));
    return text_member(tokens_of(*auth), "account_id");
  };
  p.plan_type = []() -> std::optional<std::string> {
    auto auth = read_auth_file();
    if (!auth) return std::nullopt;
    auto id_token = text_member(tokens_of(*auth), "id_token");
    if (!id_token) return std::nullopt;
    Wiped wipe{*id_token};
    const auto claims = jwt_claims(*id_token);
    const auto* c = claims.if_object();
    const auto* ns = c ? c->if_contains("https://api.openai.com/auth") : nullptr;
    return text_member(ns ? ns->if_object() : nullptr, "chatgpt_plan_type");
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
