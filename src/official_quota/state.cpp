// The process-wide quota state, settings and counters, the request-path updates
// and the login facts read from Codex's authentication cache.
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>

#include "codex/config/codex_config.hpp"
#include "base/support/text.hpp"
#include "usage/official_quota/official_quota.hpp"

namespace larkspan::official_quota {

namespace {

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

Globals& globals() {
  static Globals g;
  return g;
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
  std::string b64(token.substr(first + 1, second - first - 1));
  for (auto& c : b64) c = c == '-' ? '+' : (c == '_' ? '/' : c);
  while (b64.size() % 4) b64 += '=';
  std::string decoded((b64.size() / 4) * 3, '\0');
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t out = 0;
  for (std::size_t i = 0; i + 3 < b64.size(); i += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = b64[i + static_cast<std::size_t>(k)];
      std::uint32_t v = 0;
      if (c == '=') {
        ++pad;
      } else {
        const auto pos = kAlphabet.find(c);
        if (pos == std::string_view::npos) return nullptr;
        v = static_cast<std::uint32_t>(pos);
      }
      n = (n << 6) | v;
    }
    decoded[out++] = static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) decoded[out++] = static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) decoded[out++] = static_cast<char>(n & 0xff);
  }
  decoded.resize(out);
  boost::system::error_code ec;
  auto claims = boost::json::parse(decoded, ec);
  return ec ? boost::json::value(nullptr) : claims;
}

}  // namespace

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
  if (!globals().probe) globals().probe = auth_file_probe();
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
  set_settings(QuotaSettings{});
  inflight_official() = 0;
  refreshing_flag() = false;
  last_official_request_at() = 0;
}

}  // namespace larkspan::official_quota
