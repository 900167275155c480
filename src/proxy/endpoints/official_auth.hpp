// This computer's ChatGPT login (Codex's auth.json) and the check that a client
// presents exactly that login before anything goes to the official back end on
// its behalf. Used by the account passthrough; never logs or returns a token in a
// refusal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/support/app_error.hpp"
#include "codex/login_cache/login_cache.hpp"
#include "proxy/core/http_types.hpp"

namespace larkspan::proxy::endpoints {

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

/// Checks the client's Authorization header against this computer's login
/// (`codex_login_cache::read_chatgpt_auth_cache`).
OfficialAuth load_official_auth(const core::Headers& headers);

}  // namespace larkspan::proxy::endpoints
