// The desktop shell's save-file dialog, Linux stand-in: the chosen path comes
// from the scripted setting LARKSPAN_SAVE_DIALOG_PATH; without it the dialog
// counts as cancelled. Called on the blocking pool by the commands that let
// the user pick a file to write; never waits for input, never touches the file.
#pragma once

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

/// Shows the save dialog and blocks until it closes: the chosen path, or none
/// when the user cancelled.
std::optional<std::string> show_save_dialog(const SaveDialog& dialog);

}  // namespace larkspan::platform
