// Message dialogs of the desktop shell, Linux stand-in: the dialog's text goes
// to standard error and the answer comes from the scripted setting
// LARKSPAN_DIALOG_ANSWER ("primary", "secondary" or "close"); without it the
// safe choice is taken: the cancelling button when there is one, else the only
// button (every start-up dialog's safe choice is Exit). Never waits for input.
#pragma once

#include <optional>
#include <string>

namespace larkspan::platform {

struct MessageDialog {
  std::string title;
  std::string message;
  std::string primary_label;
  std::optional<std::string> secondary_label;
};

enum class DialogAnswer { Primary, Secondary, Closed };

/// Shows an error-kind message dialog and blocks until it is answered.
DialogAnswer show_error_dialog(const MessageDialog& dialog);
/// Shows a warning-kind message dialog and blocks until it is answered.
DialogAnswer show_warning_dialog(const MessageDialog& dialog);

}  // namespace larkspan::platform
