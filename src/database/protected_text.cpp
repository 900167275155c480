/*
 * Forwards to the platform's data protection; a failed protect keeps its error, while a failed
 * unprotect becomes an empty optional without the reason.
 */
#include "database/protected_text.hpp"

#include "platform/data_protection.hpp"

namespace larkspan::database {

bool is_protected_text(std::string_view stored) { return platform::is_protected(stored); }

AppResult<std::string> protect_text(std::string_view clear) { return platform::protect(clear); }

std::optional<std::string> unprotect_text(std::string_view stored) {
  auto clear = platform::unprotect(stored);
  if (!clear) return std::nullopt;
  return std::move(*clear);
}

}  // namespace larkspan::database
