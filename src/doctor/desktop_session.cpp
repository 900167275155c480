#include "doctor/desktop_session.hpp"

#include <boost/json/parse.hpp>

#include "base/support/text.hpp"
#include "codex/cli/run_command.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/desktop/chatgpt_app.hpp"

namespace larkspan::doctor {

namespace {

constexpr std::uint64_t kMaxAuthBytes = 49'152;
constexpr std::string_view kPackageScript =
    "$known = @('OpenAI.Codex', 'OpenAI.ChatGPT-Desktop'); Get-AppxPackage | Where-Object { $_.PublisherId "
    "-ceq "
    "'2p2nqsd0c76g0' -and $known -notcontains $_.Name } | ForEach-Object { $_.Name + ' ' + $_.Version }";

bool has_text(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() && !value->get_string().empty();
}

}  // namespace

std::optional<AuthMode> login_kind(std::string_view auth_json, bool& unreadable) {
  unreadable = false;
  boost::system::error_code ec;
  auto value = boost::json::parse(auth_json, ec);
  if (ec || !value.is_object()) {
    unreadable = true;
    return std::nullopt;
  }
  const auto& root = value.get_object();
  if (const auto* tokens = root.if_contains("tokens"); tokens != nullptr && tokens->is_object()) {
    const auto& t = tokens->get_object();
    if (has_text(t, "access_token") && has_text(t, "refresh_token")) return AuthMode::ChatGpt;
    if (has_text(t, "access_token")) return AuthMode::AccessToken;
  }
  if (has_text(root, "OPENAI_API_KEY")) return AuthMode::ApiKey;
  return AuthMode::Unknown;
}

DesktopSession desktop_session_status(const std::filesystem::path& codex_home, bool installed) {
  DesktopSession session;
  session.codex_available = installed;
  auto bytes = codex_config::read_file_bytes(codex_home / "auth.json", kMaxAuthBytes);
  std::error_code ec;
  const bool missing =
      !std::filesystem::exists(std::filesystem::symlink_status(codex_home / "auth.json", ec));
  if (!bytes) {
    if (missing) {
      session.state = installed ? LoginState::SignedOut : LoginState::Unavailable;
    } else {
      session.state = installed ? LoginState::CheckFailed : LoginState::Unavailable;
    }
    return session;
  }
  bool unreadable = false;
  session.auth = login_kind(*bytes, unreadable);
  // The buffer held tokens: clear it before it is released.
  std::fill(bytes->begin(), bytes->end(), '\0');
  if (unreadable) {
    session.state = installed ? LoginState::CheckFailed : LoginState::Unavailable;
    return session;
  }
  if (!installed) {
    session.state = LoginState::Unavailable;
  } else {
    session.state = session.auth == AuthMode::ChatGpt ? LoginState::SignedIn : LoginState::SignedOut;
  }
  return session;
}

bool desktop_app_installed() { return codex_desktop::desktop_app_status(); }

std::vector<std::string> list_unrecognized_desktop_packages() {
  codex_cli::SpawnOptions options;
  options.program = codex_desktop::find_powershell().value_or("powershell.exe");
  options.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kPackageScript)};
  auto child = codex_cli::ChildProcess::spawn(options);
  if (!child) return {};
  auto out = child->take_stdout();
  auto captured =
      codex_cli::collect_child_output(*child, std::move(out), codex_cli::UniqueFd(),
                                      std::chrono::steady_clock::now() + std::chrono::seconds(20), 65'536);
  if (!captured || !captured->success) return {};
  std::vector<std::string> lines;
  const std::string text = text::lossy_utf8(captured->stdout_bytes);
  std::size_t start = 0;
  while (start < text.size() && lines.size() < 4) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto line = text::trim(std::string_view(text).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace larkspan::doctor
