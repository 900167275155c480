#include "platform/save_dialog.hpp"

#include <cstdlib>

namespace larkspan::platform {

std::optional<std::string> show_save_dialog(const SaveDialog&) {
  const char* chosen = std::getenv("LARKSPAN_SAVE_DIALOG_PATH");
  if (chosen == nullptr || *chosen == '\0') return std::nullopt;
  return std::string(chosen);
}

}  // namespace larkspan::platform
