// This computer's ChatGPT login (Codex's auth.json) and the check that a client
// presents exactly that login before anything goes to the official back end on
// its behalf. Used by the account passthrough; never logs or returns a token in a
// refusal text.
#pragma once

#include "base/support/app_error.hpp"
#include "proxy/core/http_types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace larkspan::proxy::models_catalog {

struct ChatgptLogin {
  std::string access_token;
  std::optional<std::string> account_id;
};

/// The login in Codex's auth.json: none without a ChatGPT login, or the reader's error text.
AppResult<std::optional<ChatgptLogin>> read_chatgpt_auth_cache();

struct OfficialAuthAccepted {
  std::uint64_t fingerprint = 0;
};
struct OfficialAuthRefusedClient {
  std::string text;
};
struct OfficialAuthRefusedLocal {
  std::string text;
};
using OfficialAuth = std::variant<OfficialAuthAccepted, OfficialAuthRefusedClient, OfficialAuthRefusedLocal>;

/// Checks the client's Authorization header against this computer's login.
OfficialAuth load_official_auth(const http::Headers& headers);

}  // namespace larkspan::proxy::models_catalog
