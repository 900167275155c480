/*
 * Maps a theme name to its enum value by exact, case-sensitive comparison of the text.
 */
#include "app/shell/window_theme.hpp"

namespace larkspan::shell::window_theme {

Theme theme_from_text(std::string_view text) {
  if (text == "dark") return Theme::Dark;
  if (text == "light") return Theme::Light;
  return Theme::System;
}

}  // namespace larkspan::shell::window_theme
