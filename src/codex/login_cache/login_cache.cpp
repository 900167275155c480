#include "codex/login_cache/login_cache.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/config/private_file.hpp"
#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"

namespace larkspan::codex_login_cache {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotSafe = "ChatGPT authentication cache is not a safe regular file";
constexpr std::string_view kNotJson = "ChatGPT authentication cache is not valid JSON";

/// Wipes the tokens of a lenient record when it goes out of scope.
struct WipedTokens {
  LocalAuthJson& auth;
  ~WipedTokens() {
    if (auth.openai_api_key) wipe(*auth.openai_api_key);
    if (!auth.tokens) return;
    for (auto* t : {&auth.tokens->id_token, &auth.tokens->access_token, &auth.tokens->refresh_token}) {
      if (*t) wipe(**t);
    }
  }
};

/// The bytes of `auth.json` in the default Codex home, or none.
AppResult<std::optional<std::string>> read_default_auth_file() {
  if (auto dir = codex_config::require_default_codex_dir(); !dir) return fail(std::move(dir.error()));
  return config::read_private_file(codex_config::get_codex_auth_path(), kAuthCacheLimit, kNotSafe);
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

AppResult<LoginKind> api_key_or_access_token(const LocalAuthJson& auth) {
  if (non_empty(auth.openai_api_key)) {
    if (auto checked = check_token_text(*auth.openai_api_key); !checked)
      return fail(std::move(checked.error()));
    return LoginKind::ApiKey;
  }
  if (!auth.tokens || !non_empty(auth.tokens->access_token)) return LoginKind::NoLogin;
  if (auto checked = check_token_text(*auth.tokens->access_token); !checked)
    return fail(std::move(checked.error()));
  return LoginKind::AccessTokenOnly;
}

/// A managed login's remaining checks: expiry, account id and login time.
AppResult<LoginKind> managed_login_checks(const LocalAuthJson& auth, UtcTime now) {
  const auto& tokens = *auth.tokens;
  if (auto expiry = check_access_token_expiry(*tokens.access_token, now); !expiry) {
    return fail(std::move(expiry.error()));
  }
  if (!tokens.account_id) return refuse("ChatGPT authentication cache is missing the account ID");
  if (auto id = validate_account_id(*tokens.account_id); !id) return fail(std::move(id.error()));
  if (!auth.last_refresh) return refuse("ChatGPT authentication cache is missing the refresh time");
  if (auto time = parse_login_time(*auth.last_refresh, now); !time) return fail(std::move(time.error()));
  return LoginKind::ChatGpt;
}

AppResult<void> required_tokens(const LocalAuthJson& auth) {
  if (!auth.tokens) return refuse("ChatGPT authentication cache is missing required tokens");
  if (!auth.tokens->id_token) return refuse("ChatGPT authentication cache is missing the ID token");
  if (!auth.tokens->access_token) return refuse("ChatGPT authentication cache is missing the access token");
  return {};
}

/// The user's own ChatGPT login: a well-formed ID token and both token texts.
AppResult<void> own_login_checks(const LocalCodexTokens& tokens) {
  if (auto id = validate_id_token(*tokens.id_token); !id) return fail(std::move(id.error()));
  if (auto access = check_token_text(*tokens.access_token); !access) return access;
  if (!tokens.refresh_token) return refuse("ChatGPT authentication cache is missing the refresh token");
  return check_token_text(*tokens.refresh_token);
}

/// A managed login that the service is about to refresh: expired less than seven days ago.
bool recently_expired_managed_login(const LocalAuthJson& auth, UtcTime now) {
  if (auth.auth_mode != std::optional<std::string>("chatgptAuthTokens") &&
      auth.auth_mode != std::optional<std::string>("chatgpt")) {
    return false;
  }
  if (!auth.tokens) return false;
  const auto& t = *auth.tokens;
  if (!t.id_token || !t.access_token || !t.account_id || *t.id_token != *t.access_token) return false;
  if (!t.refresh_token || !t.refresh_token->empty()) return false;
  auto exp = validate_id_token(*t.access_token);
  if (!exp || *exp <= (now - std::chrono::seconds(604'800)).time_since_epoch().count()) return false;
  return validate_account_id(*t.account_id).has_value() && auth.last_refresh &&
         parse_login_time(*auth.last_refresh, now).has_value();
}

}  // namespace

AppResult<LoginKind> validate_auth_cache_tokens(std::string_view content, UtcTime now) {
  auto read = parse_local_auth_json(content);
  if (!read) return refuse(kNotJson);
  LocalAuthJson& auth = *read;
  WipedTokens wiped{auth};
  if (auth.auth_mode == std::optional<std::string>("chatgptAuthTokens")) {
    if (auto r = required_tokens(auth); !r) return fail(std::move(r.error()));
    const auto& t = *auth.tokens;
    if (*t.id_token != *t.access_token)
      return refuse("ChatGPT authentication cache contains mismatched access tokens");
    if (auto expiry = check_access_token_expiry(*t.access_token, now); !expiry)
      return fail(std::move(expiry.error()));
    if (!t.refresh_token || !t.refresh_token->empty()) {
      return refuse("ChatGPT authentication cache contains an unexpected refresh token");
    }
    return managed_login_checks(auth, now);
  }
  if (auth.auth_mode == std::optional<std::string>("chatgpt")) {
    if (auto r = required_tokens(auth); !r) return fail(std::move(r.error()));
    const auto& t = *auth.tokens;
    if (*t.id_token == *t.access_token && t.refresh_token && t.refresh_token->empty()) {
      return managed_login_checks(auth, now);
    }
    if (auto own = own_login_checks(t); !own) return fail(std::move(own.error()));
    return LoginKind::ChatGpt;
  }
  if (!auth.auth_mode) {
    if (non_empty(auth.openai_api_key)) return api_key_or_access_token(auth);
    if (auth.tokens && auth.tokens->id_token && auth.tokens->access_token &&
        non_empty(auth.tokens->refresh_token) && own_login_checks(*auth.tokens)) {
      return LoginKind::ChatGpt;
    }
  }
  return api_key_or_access_token(auth);
}

AppResult<LoginKind> inspect_login_content(std::string_view content, UtcTime now) {
  auto kind = validate_auth_cache_tokens(content, now);
  if (kind) return kind;
  auto read = parse_local_auth_json(content);
  if (read) {
    WipedTokens wiped{*read};
    if (recently_expired_managed_login(*read, now)) return LoginKind::ChatGpt;
  }
  return kind;
}

AppResult<LoginKind> inspect_login_cache() {
  auto bytes = read_default_auth_file();
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return LoginKind::Missing;
  auto kind = inspect_login_content(**bytes, utc_now());
  wipe(**bytes);
  return kind;
}

AppResult<std::optional<ChatGptAuthCache>> read_chatgpt_auth_cache() {
  auto bytes = read_default_auth_file();
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return std::optional<ChatGptAuthCache>();
  auto read = parse_local_auth_json(**bytes);
  wipe(**bytes);
  if (!read) return refuse(kNotJson);
  WipedTokens wiped{*read};
  if (!read->tokens || !read->tokens->access_token) return std::optional<ChatGptAuthCache>();
  const std::string& access = *read->tokens->access_token;
  if (access.size() > 16'384 || text::trim(access).empty()) return std::optional<ChatGptAuthCache>();
  ChatGptAuthCache cache;
  cache.access_token = access;
  if (const auto& account = read->tokens->account_id) {
    const auto trimmed = text::trim(*account);
    if (!trimmed.empty() && trimmed.size() <= 256) cache.account_id = std::string(trimmed);
  }
  return std::optional<ChatGptAuthCache>(std::move(cache));
}

AppResult<std::optional<ChatGptAccount>> read_chatgpt_account() {
  auto cache = read_chatgpt_auth_cache();
  if (!cache) return fail(std::move(cache.error()));
  if (!*cache) return std::optional<ChatGptAccount>();
  ChatGptAccount account = decode_jwt_claims((*cache)->access_token);
  if (!account.account_id) account.account_id = (*cache)->account_id;
  wipe((*cache)->access_token);
  return std::optional<ChatGptAccount>(std::move(account));
}

bool auth_file_has_access_token(const fs::path& auth_path) {
  auto bytes = config::read_private_file(auth_path, kAuthCacheLimit, kNotSafe);
  if (!bytes || !*bytes) return false;
  auto read = parse_local_auth_json(**bytes);
  wipe(**bytes);
  if (!read) return false;
  WipedTokens wiped{*read};
  return read->tokens && non_empty(read->tokens->access_token);
}

AppResult<void> check_auth_path_kind(const fs::path& path) {
  if (auto ancestors = config::check_no_linked_ancestors(path, "Codex 登录缓存目录必须是普通目录");
      !ancestors) {
    return ancestors;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return refuse("Codex 登录缓存路径必须是普通文件");
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return refuse("Codex 登录缓存路径必须是普通文件");
  return {};
}

}  // namespace larkspan::codex_login_cache
