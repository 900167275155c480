// The records of Codex's login cache `auth.json`: the strict form of a server-managed
// login (the only content this program composes), the lenient form that inspects
// whatever Codex or the user left, and the key survey. Called by the login cache
// readers and the managed install; never logs a token.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"

namespace larkspan::codex_login_cache {

/// Tokens of a server-managed login (every key required, no other key).
struct CodexTokens {
  std::string id_token;
  std::string access_token;
  std::string refresh_token;
  std::string account_id;
};

/// A server-managed login (every key required, no other key; `OPENAI_API_KEY` is
/// always null, so the record has no member for it).
struct CodexAuthJson {
  std::string auth_mode;
  CodexTokens tokens;
  std::string last_refresh;
};

/// Tokens as Codex left them: every key optional, unknown keys skipped.
struct LocalCodexTokens {
  std::optional<std::string> id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> account_id;

  static constexpr auto schema() {
    using namespace record;
    using S = LocalCodexTokens;
    return define("LocalCodexTokens", field("id_token", &S::id_token),
                  field("access_token", &S::access_token), field("refresh_token", &S::refresh_token),
                  field("account_id", &S::account_id));
  }
};

/// `auth.json` as Codex or the user left it.
struct LocalAuthJson {
  std::optional<std::string> auth_mode;
  std::optional<std::string> openai_api_key;
  std::optional<LocalCodexTokens> tokens;
  std::optional<std::string> last_refresh;

  static constexpr auto schema() {
    using namespace record;
    using S = LocalAuthJson;
    return define("LocalAuthJson", field("auth_mode", &S::auth_mode),
                  field("OPENAI_API_KEY", &S::openai_api_key), field("tokens", &S::tokens),
                  field("last_refresh", &S::last_refresh));
  }
};

/// The compact bytes of a managed login: keys in declared order, `OPENAI_API_KEY`
/// null, no space and no final line break.
std::string write_codex_auth_json(const CodexAuthJson& auth);

/// The strict reading: unknown, repeated or missing keys, a non-null
/// `OPENAI_API_KEY` and any escape sequence in the document are reading errors.
AppResult<CodexAuthJson> parse_codex_auth_json(std::string_view bytes);

/// The lenient reading (texts decoded; a wrong value type or a repeated key fails).
AppResult<LocalAuthJson> parse_local_auth_json(std::string_view bytes);

/// Each top-level key and whether its value is anything but null (a repeated key
/// keeps its last occurrence's flag).
AppResult<std::map<std::string, bool>> survey_auth_json_keys(std::string_view bytes);

}  // namespace larkspan::codex_login_cache
