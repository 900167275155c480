/*
 * Supplies two independent facts to the doctor scan. One call translates the text fields of the
 * desktop session status into the scan's enums; the other runs a PowerShell query and turns its
 * output into a short list of package lines.
 */
#include "doctor/desktop_session.hpp"

#include "base/support/text.hpp"
#include "codex/cli/run_command.hpp"
#include "codex/desktop/chatgpt_app.hpp"
#include "codex/desktop/desktop_session.hpp"

namespace larkspan::doctor {

namespace {

// The publisher is compared case-sensitively by -ceq, while -notcontains ignores case in the known
// names. Each package left over prints one line, its name and version parted by a space.
constexpr std::string_view kPackageScript =
    "$known = @('OpenAI.Codex', 'OpenAI.ChatGPT-Desktop'); Get-AppxPackage | Where-Object { $_.PublisherId "
    "-ceq "
    "'2p2nqsd0c76g0' -and $known -notcontains $_.Name } | ForEach-Object { $_.Name + ' ' + $_.Version }";

// A missing method stays nullopt, whereas a method with an unlisted name becomes Unknown, so
// callers can tell the two apart.
std::optional<AuthMode> auth_mode_of(const std::optional<std::string>& method) {
  if (!method) return std::nullopt;
  if (*method == "chatgpt") return AuthMode::ChatGpt;
  if (*method == "api_key") return AuthMode::ApiKey;
  if (*method == "access_token") return AuthMode::AccessToken;
  return AuthMode::Unknown;
}

/// The builder's state of a status text; the status never gives another than these four.
LoginState login_state_of(std::string_view state) {
  if (state == "signed_in") return LoginState::SignedIn;
  if (state == "signed_out") return LoginState::SignedOut;
  if (state == "unavailable") return LoginState::Unavailable;
  return LoginState::CheckFailed;
}

}  // namespace

DesktopSession desktop_session() {
  const auto status = codex_desktop::get_desktop_session_status(false);
  DesktopSession session;
  session.state = login_state_of(status.state);
  session.auth = auth_mode_of(status.auth_method);
  session.codex_available = status.codex_available;
  return session;
}

std::vector<std::string> list_unrecognized_desktop_packages() {
  codex_cli::SpawnOptions options;
  options.program = codex_desktop::find_powershell().value_or("powershell.exe");
  options.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kPackageScript)};
  auto child = codex_cli::ChildProcess::spawn(options);
  if (!child) return {};
  auto out = child->take_stdout();
  // The deadline of 20 seconds keeps a hanging PowerShell from holding up the scan.
  auto captured =
      codex_cli::collect_child_output(*child, std::move(out), codex_cli::UniqueFd(),
                                      std::chrono::steady_clock::now() + std::chrono::seconds(20), 65'536);
  // A failed query returns the same empty list as a query that found nothing.
  if (!captured || !captured->success) return {};
  std::vector<std::string> lines;
  const std::string text = text::lossy_utf8(captured->stdout_bytes);
  std::size_t start = 0;
  // Blank lines are skipped without counting towards the limit of four.
  while (start < text.size() && lines.size() < 4) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto line = text::trim(std::string_view(text).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    // For a last line without a newline, end equals the text size, so start passes it and the loop
    // ends.
    start = end + 1;
  }
  return lines;
}

}  // namespace larkspan::doctor
