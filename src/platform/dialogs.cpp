/*
 * Answers a message dialog through the first of three ways that works: the scripted setting,
 * zenity, or text on standard error with the safe choice. `show_dialog` fixes that order, and the
 * two public functions differ only in the kind they pass to it.
 */
#include "platform/dialogs.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/support/text.hpp"
#include "platform/zenity.hpp"

namespace larkspan::platform {
namespace {

/// A person answering a dialog; one left open longer is closed and takes the safe choice.
constexpr auto kAnswerLimit = std::chrono::minutes(30);

// Matters only for a box with one label; a dialog with two labels is shown as a question for
// either kind.
enum class DialogKind { Error, Warning };

DialogAnswer safe_answer(const MessageDialog& dialog) {
  return dialog.secondary_label ? DialogAnswer::Secondary : DialogAnswer::Primary;
}

// None only when the variable is unset. An empty or unknown value takes the safe answer, so once
// the variable exists zenity is not started.
std::optional<DialogAnswer> scripted_answer(const MessageDialog& dialog) {
  const char* raw = std::getenv("LARKSPAN_DIALOG_ANSWER");
  if (raw == nullptr) return std::nullopt;
  const std::string answer = text::ascii_lower(text::trim(raw));
  if (answer == "primary") return DialogAnswer::Primary;
  if (answer == "secondary") return dialog.secondary_label ? DialogAnswer::Secondary : DialogAnswer::Closed;
  if (answer == "close") return DialogAnswer::Closed;
  return safe_answer(dialog);
}

// `Secondary` requires a second label, as it is dereferenced unchecked; `safe_answer` and
// `scripted_answer` give it only when there is one.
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

// Prints the answer already chosen and hands it back without reading input. The button line looks
// like "[Retry] [Exit] -> Exit".
DialogAnswer show_text_dialog(const MessageDialog& dialog, DialogAnswer answer) {
  std::string buttons = "[" + dialog.primary_label + "]";
  if (dialog.secondary_label) buttons += " [" + *dialog.secondary_label + "]";
  const std::string text = "\n== " + dialog.title + " ==\n" + dialog.message + "\n" + buttons + " -> " +
                           std::string(label_of(dialog, answer)) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return answer;
}

/// zenity's answer; none when it could not show the dialog.
std::optional<DialogAnswer> zenity_dialog(DialogKind kind, const MessageDialog& dialog) {
  std::vector<std::string> arguments;
  if (dialog.secondary_label) {
    arguments = {"--question", "--ok-label=" + dialog.primary_label,
                 "--cancel-label=" + *dialog.secondary_label};
  } else {
    arguments = {kind == DialogKind::Warning ? "--warning" : "--error", "--ok-label=" + dialog.primary_label};
  }
  // Without this option zenity would read characters such as "<" and "&" in the message as markup.
  arguments.insert(arguments.end(), {"--no-markup", "--title=" + dialog.title, "--text=" + dialog.message});
  const auto result = run_zenity(arguments, kAnswerLimit);
  if (!result) return std::nullopt;
  if (result->exit_code == 0) return DialogAnswer::Primary;
  // zenity reports 1 for the cancel button and for a closed window alike, so closing a question
  // counts as its second button.
  if (result->exit_code == 1) return dialog.secondary_label ? DialogAnswer::Secondary : DialogAnswer::Closed;
  return std::nullopt;
}

DialogAnswer show_dialog(DialogKind kind, const MessageDialog& dialog) {
  if (auto scripted = scripted_answer(dialog)) return show_text_dialog(dialog, *scripted);
  if (zenity_available()) {
    // No answer from zenity falls through to the text form, so the caller still gets a choice.
    if (auto answered = zenity_dialog(kind, dialog)) return *answered;
  }
  return show_text_dialog(dialog, safe_answer(dialog));
}

}  // namespace

DialogAnswer show_error_dialog(const MessageDialog& dialog) { return show_dialog(DialogKind::Error, dialog); }
DialogAnswer show_warning_dialog(const MessageDialog& dialog) {
  return show_dialog(DialogKind::Warning, dialog);
}

}  // namespace larkspan::platform
