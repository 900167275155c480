// Protected form of the provider columns that carry credentials
// (`settings_config` and `meta`): per-user data protection at rest.
// Used by the provider store, the legacy import and the migration steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::database {

/// True when the stored text is in protected form.
bool is_protected_text(std::string_view stored);

/// The protected form of a clear text.
AppResult<std::string> protect_text(std::string_view clear);

/// The clear text of a stored value: a clear value is returned unchanged;
/// none when a protected value cannot be unprotected (another user or machine).
std::optional<std::string> unprotect_text(std::string_view stored);

}  // namespace larkspan::database
