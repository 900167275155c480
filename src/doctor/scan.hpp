// The doctor scan: the report header, the files checks and the runtime checks on the
// blocking pool, the status order, then the connection, login and desktop findings.
// Called by the scan command and the start-up check; keeps no state between runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codex/cli/run_command.hpp"
#include "doctor/report.hpp"

namespace larkspan::doctor {

/// The login and desktop application facts the scan reports.
struct DesktopSession {
  LoginState state = LoginState::Unavailable;
  std::optional<AuthMode> auth;
  bool codex_available = false;  // the desktop application's package is installed
};

/// The scan's windows onto the rest of the program; an empty member counts as unavailable.
struct ScanProbes {
  std::function<std::optional<RouteState>()> route;            // blocking, bounded to 5 s
  std::function<std::optional<ListenerStatus>()> listener;     // blocking, bounded to 5 s
  std::function<DesktopSession()> desktop_session;             // blocking
  std::function<std::vector<std::string>()> desktop_packages;  // blocking
  codex_cli::ChildEnvPreparer native_env;
};

inline constexpr std::string_view kInvalidProject = "doctor.invalidProject";
inline constexpr std::string_view kScanFailed = "doctor.scanFailed";

/// The effective Codex home: CODEX_HOME when set and not empty, else <home>/.codex, canonical.
std::filesystem::path effective_codex_home();
/// The Codex home chosen in the settings: `codexConfigDir`, else <home>/.codex.
std::filesystem::path configured_codex_home();
/// The current UTC time, RFC 3339 with "+00:00" and the fraction digits needed.
std::string now_rfc3339();

/// Runs the scan. Errors: "doctor.invalidProject", "doctor.scanFailed".
boost::asio::awaitable<std::expected<DoctorReport, std::string>> run_scan(DoctorRequest request,
                                                                          ScanProbes probes);

}  // namespace larkspan::doctor
