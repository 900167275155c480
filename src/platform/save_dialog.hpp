// The desktop shell's save-file dialog on Linux. The chosen path comes, in this order,
// from the scripted setting LARKSPAN_SAVE_DIALOG_PATH (tests), from the desktop portal's
// file chooser on the session bus, from `zenity` when it is installed and a display is
// there; without any of them the dialog counts as cancelled. Called on the blocking pool
// by the commands that let the user pick a file to write; never touches the file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace larkspan::platform {

/// One file-type filter: its name and the extensions it offers, without dots.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct SaveDialog {
  std::vector<FileFilter> filters;
  /// The file name field's preset text.
  std::string default_name;
};

/// How long a dialog is waited for.
struct DialogLimits {
  /// A bus call (the portal taking the request).
  std::chrono::milliseconds call_limit{5000};
  /// The person answering; a dialog still open then is closed and counts as cancelled.
  std::chrono::milliseconds answer_limit{std::chrono::minutes(30)};
};

/// Shows the save dialog and blocks until it closes: the chosen path, or none
/// when the user cancelled.
std::optional<std::string> show_save_dialog(const SaveDialog& dialog, const DialogLimits& limits = {});

}  // namespace larkspan::platform
