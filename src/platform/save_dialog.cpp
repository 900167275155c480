#include "platform/save_dialog.hpp"

#include <cstdio>
#include <cstdlib>

namespace larkspan::platform {

std::optional<std::string> show_save_dialog(const SaveDialog& dialog) {
  std::fprintf(stderr, "[save dialog] %s\n", dialog.default_name.c_str());
  const char* chosen = std::getenv("LARKSPAN_SAVE_DIALOG_PATH");
  if (chosen == nullptr || *chosen == '\0') return std::nullopt;
  return std::string(chosen);
}

}  // namespace larkspan::platform
