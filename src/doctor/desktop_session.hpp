// The login and desktop-application facts of the doctor scan: the kind of login in
// Codex's auth.json (never its tokens) and whether the ChatGPT desktop application's
// package is installed, with the publisher's packages the program does not know.
// Blocking; never fails (a failure is a state or an empty list).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "doctor/scan.hpp"

namespace larkspan::doctor {

/// The login kind read from an auth.json text; nothing for a missing file.
std::optional<AuthMode> login_kind(std::string_view auth_json, bool& unreadable);

/// The desktop session status of `codex_home`'s login, `installed` told by the caller.
DesktopSession desktop_session_status(const std::filesystem::path& codex_home, bool installed);

/// True when the ChatGPT desktop application's package is installed (the desktop
/// control's check, reused for a minute).
bool desktop_app_installed();

/// Up to 4 "<name> <version>" lines of the publisher's other packages; empty on failure.
std::vector<std::string> list_unrecognized_desktop_packages();

}  // namespace larkspan::doctor
