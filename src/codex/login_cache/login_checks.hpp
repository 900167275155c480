// The token and text checks of Codex logins that the login cache readers, the
// managed install, the vault receipt and the connection-code opener share: token
// shapes and expiry, login times, identifiers, origin and key texts, canonical
// unpadded base64url. Pure functions; never log their input.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "codex/login_cache/login_records.hpp"

namespace larkspan::codex_login_cache {

using UtcTime = std::chrono::sys_seconds;

/// The name of the online service in the expired-login message.
inline constexpr std::string_view kServiceDisplayName = "larkspan.dev";

/// Facts carried in an access token's claims.
struct ChatGptAccount {
  std::optional<std::string> user_id;
  std::optional<std::string> account_id;
  std::optional<std::string> email;
  std::optional<std::string> plan_type;
};

/// The failure with one of the fixed texts of the login cache and the vault.
std::unexpected<AppError> refuse(std::string_view text);

/// Overwrites a buffer that held a secret with zeros.
void wipe(std::string& bytes);

/// True when a UTF-8 text holds a control character (U+0000-U+001F, U+007F-U+009F).
bool has_control_character(std::string_view text);

/// Canonical unpadded base64url (the shared codec, trailing bits zero): the
/// bytes, or none (padding, a foreign character, an impossible length).
std::optional<std::string> base64url_decode(std::string_view text);
/// Unpadded base64url of the bytes (the shared codec).
std::string base64url_encode(std::string_view bytes);

/// Canonical unpadded base64url of exactly `bytes` bytes; else "配置与登录 Key 格式无效".
AppResult<std::string> decode_base64url_field(std::string_view text, std::size_t bytes);

/// 1 to 16,384 bytes of UTF-8 without control characters; else "官方登录凭据格式无效".
AppResult<void> check_token_text(std::string_view text);
/// 1 to 256 bytes of letters, digits and - . : _ |; else "官方登录账号标识格式无效".
AppResult<void> validate_account_id(std::string_view text);
/// 1 to 128 bytes of letters, digits and - . : _; else "官方登录凭据标识格式无效".
AppResult<void> validate_credential_id(std::string_view text);
/// 1 to 8,192 bytes of UTF-8 without control characters; else
/// "登录保险库记录中的后台同步凭据格式无效".
AppResult<void> check_sync_credential_text(std::string_view text);

/// A three-segment token in canonical base64url whose payload has `exp`: the
/// expiry seconds.
AppResult<std::int64_t> validate_id_token(std::string_view token);
/// The token's expiry, which must be later than five minutes before now.
AppResult<UtcTime> check_access_token_expiry(std::string_view token, UtcTime now);
/// YYYY-MM-DDTHH:MM:SSZ with 0 to 9 fraction digits, not more than a day ahead.
AppResult<UtcTime> parse_login_time(std::string_view text, UtcTime now);
bool has_valid_login_time(const std::optional<std::string>& text, UtcTime now);

/// The account facts of a token's claims (a fact that cannot be read is absent).
ChatGptAccount decode_jwt_claims(std::string_view token);

/// The managed-login shape: a ChatGPT mode, no API key, ID token equal to the
/// access token and an empty refresh token.
bool is_managed_login(std::string_view content);
/// The strict checks of a managed login in the expected `auth_mode`.
AppResult<CodexAuthJson> validate_managed_login(std::string_view content, UtcTime now,
                                                std::string_view expected_mode);

/// A time written exactly as YYYY-MM-DDTHH:MM:SSZ (a real date, seconds up to 59), or none.
std::optional<UtcTime> parse_canonical_utc_time(std::string_view text);
/// The time as YYYY-MM-DDTHH:MM:SSZ.
std::string format_utc_time(UtcTime time);

/// Now, to the second.
UtcTime utc_now();

}  // namespace larkspan::codex_login_cache
