// The window theme the user interface asks for: dark, light, or none (the window
// follows the operating system). The headless shell has no window, so it keeps
// the last theme asked for in memory, as long as the process runs. Called by
// `set_window_theme`; never stores the theme on disk.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

namespace larkspan::shell::window_theme {

enum class Theme : std::uint8_t { System, Dark, Light };

/// Exactly "dark" or "light"; any other text (another case, empty) follows the system.
Theme theme_from_text(std::string_view text);

/// The theme of the (headless) window.
class WindowThemeState {
 public:
  void apply(Theme theme) {
    std::lock_guard lock(mutex_);
    theme_ = theme;
  }
  Theme current() const {
    std::lock_guard lock(mutex_);
    return theme_;
  }

 private:
  mutable std::mutex mutex_;
  Theme theme_ = Theme::System;
};

}  // namespace larkspan::shell::window_theme
