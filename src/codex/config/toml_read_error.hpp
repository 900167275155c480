// The one-line text of an error of the plain TOML reader (toml++), in the same form as the
// editor's parse errors. Kept apart from codex_config.hpp so that only its callers pay for
// including toml++.
#pragma once

#include <string>

#include "base/toml_edit/tomlpp.hpp"

namespace larkspan::codex_config {

std::string format_toml_read_error(const toml::parse_error& error);

}  // namespace larkspan::codex_config
