// Where official and catalogue requests go: the ChatGPT back end (official
// requests and catalogue) and the public model catalogue host, as the user's
// settings hold them at the moment of use (the in-memory settings, never the
// file). Called by the /models catalogue, the official connection's base URL and
// the model facts. Never holds a credential.
#pragma once

#include <string>

#include "base/support/app_error.hpp"

namespace larkspan::proxy::upstream {

/// "<chatgpt origin>/backend-api/codex", or the settings' refusal of a stored origin.
AppResult<std::string> official_codex_base_url();
/// The public catalogue's name in log texts: the host of the origin in force
/// (the default host while the stored one is unusable).
std::string models_dev_name();

}  // namespace larkspan::proxy::upstream
