#include "platform/dialogs.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/support/text.hpp"

namespace larkspan::platform {
namespace {

DialogAnswer scripted_answer(const MessageDialog& dialog) {
  const DialogAnswer safe = dialog.secondary_label ? DialogAnswer::Secondary : DialogAnswer::Primary;
  const char* raw = std::getenv("LARKSPAN_DIALOG_ANSWER");
  if (raw == nullptr) return safe;
  const std::string answer = text::ascii_lower(text::trim(raw));
  if (answer == "primary") return DialogAnswer::Primary;
  if (answer == "secondary") return dialog.secondary_label ? DialogAnswer::Secondary : DialogAnswer::Closed;
  if (answer == "close") return DialogAnswer::Closed;
  return safe;
}

std::string_view label_of(const MessageDialog& dialog, DialogAnswer answer) {
  switch (answer) {
    case DialogAnswer::Primary:
      return dialog.primary_label;
    case DialogAnswer::Secondary:
      return *dialog.secondary_label;
    case DialogAnswer::Closed:
      break;
  }
  return "(closed)";
}

DialogAnswer show_text_dialog(const MessageDialog& dialog) {
  std::string buttons = "[" + dialog.primary_label + "]";
  if (dialog.secondary_label) buttons += " [" + *dialog.secondary_label + "]";
  const DialogAnswer answer = scripted_answer(dialog);
  const std::string text = "\n== " + dialog.title + " ==\n" + dialog.message + "\n" + buttons + " -> " +
                           std::string(label_of(dialog, answer)) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return answer;
}

}  // namespace

// A text dialog looks the same whatever its kind.
DialogAnswer show_error_dialog(const MessageDialog& dialog) { return show_text_dialog(dialog); }
DialogAnswer show_warning_dialog(const MessageDialog& dialog) { return show_text_dialog(dialog); }

}  // namespace larkspan::platform
