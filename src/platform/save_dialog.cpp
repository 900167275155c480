#include "platform/save_dialog.hpp"

#include <cstdlib>

namespace larkspan::platform {

std::optional<std::filesystem::path> show_save_dialog(const SaveFileDialog&) {
  const char* chosen = std::getenv("LARKSPAN_SAVE_DIALOG_PATH");
  if (chosen == nullptr || *chosen == '\0') return std::nullopt;
  return std::filesystem::path(chosen);
}

}  // namespace larkspan::platform
