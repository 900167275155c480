// Message dialogs of the desktop shell on Linux: the scripted setting
// LARKSPAN_DIALOG_ANSWER ("primary", "secondary" or "close") answers when set; else
// `zenity` shows the dialog when it is installed and a display is there (a question
// with both labels, or an error or warning box with the one label); else the dialog's
// text goes to standard error and the safe choice is taken: the cancelling button when
// there is one, else the only button (every start-up dialog's safe choice is Exit).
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
