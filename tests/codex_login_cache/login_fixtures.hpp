// Tokens and auth.json contents for the login cache tests: three-segment tokens
// with a chosen expiry and claims, managed logins and a user's own login.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "codex/login_cache/login_checks.hpp"

namespace larkspan::codex_login_cache::fixtures {

inline UtcTime at(std::int64_t seconds) { return UtcTime{std::chrono::seconds(seconds)}; }

/// A token whose payload is `{"exp":EXP<extra>}`.
inline std::string token(std::int64_t exp, std::string_view extra = "") {
  return base64url_encode(R"({"alg":"none"})") + "." +
         base64url_encode(fmt::format(R"({{"exp":{}{}}})", exp, extra)) + ".c2ln";
}

/// A managed login of `mode` around the token.
inline std::string managed(std::string_view tok, std::string_view mode = "chatgpt",
                           std::string_view account = "acct-1",
                           std::string_view last_refresh = "2026-12-01T00:00:00Z") {
  return fmt::format(
      R"({{"auth_mode":"{}","OPENAI_API_KEY":null,"tokens":{{"id_token":"{}","access_token":"{}","refresh_token":"","account_id":"{}"}},"last_refresh":"{}"}})",
      mode, tok, tok, account, last_refresh);
}

/// The user's own ChatGPT login (a refresh token of its own).
inline std::string own_login(std::string_view id_token, std::string_view access = "access-abc") {
  return fmt::format(
      R"({{"auth_mode":"chatgpt","tokens":{{"id_token":"{}","access_token":"{}","refresh_token":"refresh-xyz","account_id":"acct-own"}}}})",
      id_token, access);
}

}  // namespace larkspan::codex_login_cache::fixtures
