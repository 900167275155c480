/*
 * Turns an app id given as text into an `AppType`, or into an error in Chinese and English.
 */
#include "app_config/app_type.hpp"

#include <fmt/format.h>

#include "support/text.hpp"

namespace larkspan::app_config {

AppError unsupported_app(std::string_view normalized_id) {
  return error::localized("unsupported_app", fmt::format("应用标识不支持：{}\n可用标识：codex", normalized_id),
                          fmt::format("Unsupported app id: '{}'. Allowed: codex.", normalized_id));
}

// Blanks around the id and ASCII case do not matter: " Codex " is accepted. An error quotes the
// normalized id.
AppResult<AppType> AppType::parse(std::string_view id) {
  const std::string normalized = text::ascii_lower(text::trim(id));
  if (normalized == "codex") return AppType::codex();
  return fail(unsupported_app(normalized));
}

}  // namespace larkspan::app_config
