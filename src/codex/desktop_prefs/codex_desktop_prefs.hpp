// The preferences of Codex's desktop application that the program manages in the [desktop]
// table of config.toml: the fixed key table and its look-up. Read-only data; no file access.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "codex/runtime_policy/codex_runtime_policy.hpp"

namespace larkspan::codex_desktop_prefs {

using KeyDef = codex_runtime_policy::KeyDef;

/// Every managed desktop preference key, in table order.
std::span<const KeyDef> pref_keys();
/// The row of a key (exact match), or nothing for an unknown key.
std::optional<KeyDef> lookup_pref_key(std::string_view key);

}  // namespace larkspan::codex_desktop_prefs
