// The XDG desktop portal's file chooser (org.freedesktop.portal.FileChooser) on the
// session bus: SaveFile with the suggested name and the filters, then the answer as
// the Response signal of the request. Called by the save dialog on the blocking pool;
// the bus work runs on the bus thread, the caller waits with the dialog's limits.
#pragma once

#include <string>
#include <variant>

#include "platform/save_dialog.hpp"
#include "platform/session_bus.hpp"

namespace larkspan::platform {

struct PortalChosen {
  std::string path;
};
struct PortalCancelled {};
/// The portal is not there, did not take the request in time, or failed: another
/// dialog may be tried.
struct PortalUnavailable {
  std::string reason;
};
using PortalSaveOutcome = std::variant<PortalChosen, PortalCancelled, PortalUnavailable>;

PortalSaveOutcome portal_save_file(SessionBus& bus, const SaveDialog& dialog, const DialogLimits& limits);

/// The local path of a "file://" URI (percent escapes decoded); none for anything else.
std::optional<std::string> file_uri_path(std::string_view uri);

}  // namespace larkspan::platform
