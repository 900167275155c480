#include "codex/desktop/desktop_session.hpp"

#include <spdlog/spdlog.h>

#include "codex/config/codex_config.hpp"
#include "codex/desktop/chatgpt_app.hpp"
#include "codex/login_cache/login_cache.hpp"

namespace larkspan::codex_desktop {

using codex_login_cache::LoginKind;

AppResult<CodexLoginMode> parse_login_mode(std::string_view text) {
  if (text == "browser") return CodexLoginMode::Browser;
  if (text == "device") return CodexLoginMode::Device;
  return fail(AppError::msg("Unsupported login mode; expected 'browser' or 'device'."));
}

std::string_view login_mode_text(CodexLoginMode mode) {
  return mode == CodexLoginMode::Device ? "device" : "browser";
}

CodexLoginStatus get_desktop_session_status(bool fresh) {
  CodexLoginStatus status;
  if (auto home = codex_config::require_default_codex_dir(); !home) {
    spdlog::warn("ChatGPT desktop status check unavailable: {}", home.error().display());
    status.state = "check_failed";
    return status;
  }
  auto kind = codex_login_cache::inspect_login_cache();
  if (!kind) spdlog::warn("ChatGPT login cache inspection failed: {}", kind.error().display());
  const bool installed = fresh ? refresh_desktop_app_installed() : desktop_app_status();
  status.codex_available = installed;
  if (!kind) {
    status.state = installed ? "check_failed" : "unavailable";
    return status;
  }
  status.logged_in = *kind == LoginKind::ChatGpt;
  if (!installed) {
    status.state = "unavailable";
  } else {
    status.state = status.logged_in ? "signed_in" : "signed_out";
  }
  switch (*kind) {
    case LoginKind::ChatGpt:
      status.auth_method = "chatgpt";
      break;
    case LoginKind::ApiKey:
      status.auth_method = "api_key";
      break;
    case LoginKind::AccessTokenOnly:
      status.auth_method = "access_token";
      break;
    case LoginKind::NoLogin:
      status.auth_method = "unknown";
      break;
    case LoginKind::Missing:
      break;
  }
  return status;
}

}  // namespace larkspan::codex_desktop
