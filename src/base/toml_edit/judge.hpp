// The validity judge itself, for the editor's own parse: no texts kept, nothing shared.
#pragma once

#include <optional>
#include <string_view>

#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::toml_edit::detail {

/// Whether toml++ takes the text as TOML (after the screens that keep it from texts it
/// mishandles): nothing when it does. Safe on any thread.
std::optional<ParseError> judge(std::string_view text);

}  // namespace larkspan::toml_edit::detail
