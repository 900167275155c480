/*
 * Asks one source after another for a path to save to, and stops at the first that gives an
 * answer. A cancelled dialog is an answer too, so it must not open the next dialog; only a source
 * that could not ask passes the turn on.
 */
#include "platform/save_dialog.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "platform/desktop_portal.hpp"
#include "platform/session_bus.hpp"
#include "platform/zenity.hpp"

namespace larkspan::platform {
namespace {

/// zenity's filter argument: "Image | *.png *.jpg".
std::string zenity_filter(const FileFilter& filter) {
  std::string text = filter.name + " |";
  for (const auto& extension : filter.extensions) text += " *." + extension;
  return text;
}

// The outer optional is empty when zenity gave no usable answer; the inner one is empty when the
// user cancelled.
std::optional<std::optional<std::string>> zenity_save(const SaveDialog& dialog, const DialogLimits& limits) {
  std::vector<std::string> arguments = {"--file-selection", "--save", "--confirm-overwrite"};
  if (!dialog.default_name.empty()) arguments.push_back("--filename=" + dialog.default_name);
  for (const auto& filter : dialog.filters) arguments.push_back("--file-filter=" + zenity_filter(filter));
  const auto result = run_zenity(arguments, limits.answer_limit);
  if (!result) return std::nullopt;
  // Exit code 1 is zenity's cancel. A bare nullopt here would empty the outer optional and read as
  // a failure.
  if (result->exit_code == 1) return std::optional<std::string>();
  if (result->exit_code != 0) return std::nullopt;
  std::string path = result->output;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  // A line break left inside the text means it is not one plain path, so it is refused.
  if (path.empty() || path.find('\n') != std::string::npos) return std::nullopt;
  return std::optional<std::string>(std::move(path));
}

}  // namespace

std::optional<std::string> show_save_dialog(const SaveDialog& dialog, const DialogLimits& limits) {
  if (const char* chosen = std::getenv("LARKSPAN_SAVE_DIALOG_PATH"); chosen != nullptr) {
    // Set but empty plays a cancelled dialog; neither the bus nor zenity is tried.
    if (*chosen == '\0') return std::nullopt;
    return std::string(chosen);
  }
  if (auto bus = desktop_session_bus()) {
    auto outcome = portal_save_file(*bus, dialog, limits);
    if (auto* chosen = std::get_if<PortalChosen>(&outcome)) return std::move(chosen->path);
    if (std::holds_alternative<PortalCancelled>(outcome)) return std::nullopt;
    // std::get throws if the outcome holds anything else, so a new kind of outcome needs its own
    // branch above.
    spdlog::debug("[Dialog] no file chooser portal: {}", std::get<PortalUnavailable>(outcome).reason);
  }
  if (zenity_available()) {
    if (auto answered = zenity_save(dialog, limits)) return std::move(*answered);
  }
  return std::nullopt;
}

}  // namespace larkspan::platform
