// Whether this computer is logged in for the ChatGPT desktop application: the installed
// state of the application with the kind of login in Codex's login cache, and the
// login modes the user can start. Blocking (runs a PowerShell check); never fails and
// never reads a token beyond the login cache's own reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"

namespace larkspan::codex_desktop {

enum class CodexLoginMode : std::uint8_t { Browser = 0, Device = 1 };

/// "browser" or "device", exactly; the mode error otherwise.
AppResult<CodexLoginMode> parse_login_mode(std::string_view text);
std::string_view login_mode_text(CodexLoginMode mode);

/// The login status the user interface shows.
struct CodexLoginStatus {
  bool codex_available = false;
  bool logged_in = false;
  std::string state;                       // "signed_in", "signed_out", "unavailable", "check_failed"
  std::optional<std::string> auth_method;  // "chatgpt", "api_key", "access_token", "unknown"

  friend bool operator==(const CodexLoginStatus&, const CodexLoginStatus&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CodexLoginStatus;
    return define("CodexLoginStatus", field("codexAvailable", &S::codex_available),
                  field("loggedIn", &S::logged_in), field("state", &S::state),
                  field("authMethod", &S::auth_method).write_null());
  }
};

/// The status; `fresh` checks the installed state now instead of reusing a check
/// younger than a minute.
CodexLoginStatus get_desktop_session_status(bool fresh);

}  // namespace larkspan::codex_desktop
