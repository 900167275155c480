// The one reader of Codex's login cache `auth.json`: what kind of login it holds,
// the access token and account id for calls to the ChatGPT back end, and the
// account facts in the token. Called by the proxy, the quota monitor, the takeover
// and the service sign-in. Reads only; never logs or returns a token in an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "codex/login_cache/login_checks.hpp"

namespace larkspan::codex_login_cache {

/// Largest `auth.json` the readers accept, in bytes.
inline constexpr std::uint64_t kAuthCacheLimit = 49'152;

enum class LoginKind : std::uint8_t {
  ChatGpt = 0,
  ApiKey = 1,
  AccessTokenOnly = 2,
  NoLogin = 3,
  Missing = 4
};

/// The bearer token and account id of the login.
struct ChatGptAuthCache {
  std::string access_token;
  std::optional<std::string> account_id;
};

/// None without a file or a usable access token; the reader's error texts.
AppResult<std::optional<ChatGptAuthCache>> read_chatgpt_auth_cache();
/// The kind of login in the default Codex home (`Missing` without a file). A
/// managed login that expired less than seven days ago still counts as ChatGPT.
AppResult<LoginKind> inspect_login_cache();
/// The account facts of the login's access token (the cache's account id when the
/// token carries none).
AppResult<std::optional<ChatGptAccount>> read_chatgpt_account();

/// The kind of login of the content (never `Missing`).
AppResult<LoginKind> validate_auth_cache_tokens(std::string_view content, UtcTime now);
/// `inspect_login_cache` on given content (`now` the caller's clock reading).
AppResult<LoginKind> inspect_login_content(std::string_view content, UtcTime now);

/// True when the file at the path reads safely and its lenient record carries a
/// non-empty access token (the takeover's test for a ChatGPT login, in any Codex home).
bool auth_file_has_access_token(const std::filesystem::path& auth_path);

/// Every existing folder above the path must be a real folder, the path itself
/// (when present) neither a folder nor a link.
AppResult<void> check_auth_path_kind(const std::filesystem::path& path);

}  // namespace larkspan::codex_login_cache
