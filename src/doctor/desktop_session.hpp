// The login and desktop-application facts of the doctor scan: the desktop session status of
// the login commands (the installed state of the ChatGPT desktop application with the kind of
// login the login cache's one reader finds, never its tokens), and the publisher's packages
// the program does not know. Blocking; never fails (a failure is a state or an empty list).
#pragma once

#include <string>
#include <vector>

#include "doctor/scan.hpp"

namespace larkspan::doctor {

/// The scan's login facts: `codex_desktop::get_desktop_session_status` with `fresh` false (an
/// installed check younger than a minute is reused), its state and login kind as the builder's.
DesktopSession desktop_session();

/// Up to 4 "<name> <version>" lines of the publisher's other packages; empty on failure.
std::vector<std::string> list_unrecognized_desktop_packages();

}  // namespace larkspan::doctor
