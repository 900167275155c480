// The secret-redaction rules for texts that leave the program's control (team memory
// entries, workspace uploads, the doctor's support bundle): 23 ordered (pattern,
// replacement) rules compiled once per process. Pure; never logs what it removes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspan::codex_cli {

/// Number of rules that compiled (all 23 do).
std::size_t secret_rule_count();

/// Applies every rule in order, each to the output of the ones before; a text without a
/// match comes back unchanged.
std::string redact_secrets(std::string_view text);

}  // namespace larkspan::codex_cli
