// The desktop shell's save-file dialog, Linux stand-in: the chosen path is the one in
// LARKSPAN_SAVE_DIALOG_PATH; without it (or when it is empty) the dialog counts as
// cancelled. Blocks its caller, so async code runs it on the blocking pool. Never
// creates or touches the file it answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkspan::platform {

struct SaveFileFilter {
  std::string name;                     // shown to the user, e.g. "WAV audio"
  std::vector<std::string> extensions;  // without the dot
};

struct SaveFileDialog {
  std::vector<SaveFileFilter> filters;
  std::string proposed_name;
  std::optional<std::string> title;
  std::optional<std::filesystem::path> starting_folder;
};

/// The chosen path, or none when the user cancelled.
std::optional<std::filesystem::path> show_save_dialog(const SaveFileDialog& dialog);

}  // namespace larkspan::platform
