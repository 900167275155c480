/*
 * Turns states gathered elsewhere into findings on a DoctorReport and ranks findings by severity.
 * The topic builders pick a status and a code from their arguments alone and append through
 * add_check, without looking at findings already present. Sorting is a separate step for the
 * caller, so a finding appended after it stays at the end.
 */
#include "doctor/report.hpp"

#include <algorithm>

#include "base/support/text.hpp"

namespace larkspan::doctor {

void DoctorReport::add_check(std::string_view category, std::string_view status, std::string_view code,
                             std::string_view subject, std::vector<std::string> evidence) {
  DoctorCheck check;
  check.category = std::string(category);
  check.status = std::string(status);
  check.code = std::string(code);
  check.subject = std::string(subject);
  check.evidence = std::move(evidence);
  checks.push_back(std::move(check));
}

// An unknown status shares rank 3 with "ok", so it sorts last instead of raising an error.
int status_rank(std::string_view status) {
  if (status == "fail") return 0;
  if (status == "warning") return 1;
  if (status == "info") return 2;
  return 3;
}

// Equal ranks keep their insertion order: warning A, ok B, warning C becomes A, C, B.
void sort_by_status(std::vector<DoctorCheck>& checks) {
  std::stable_sort(checks.begin(), checks.end(), [](const DoctorCheck& a, const DoctorCheck& b) {
    return status_rank(a.status) < status_rank(b.status);
  });
}

std::string_view auth_mode_name(AuthMode mode) {
  switch (mode) {
    case AuthMode::ChatGpt:
      return "ChatGpt";
    case AuthMode::ApiKey:
      return "ApiKey";
    case AuthMode::AccessToken:
      return "AccessToken";
    case AuthMode::Unknown:
      break;
  }
  return "Unknown";
}

void add_login_check(DoctorReport& report, LoginState state, std::optional<AuthMode> auth) {
  // Both tables are indexed by the numeric value of LoginState, so their entries must keep its
  // order and count. CheckFailed is 3 and gives "warning" with "loginCheckFailed".
  static constexpr std::string_view kStatus[] = {"ok", "warning", "info", "warning"};
  static constexpr std::string_view kCode[] = {"loginSignedIn", "loginSignedOut", "loginUnavailable",
                                               "loginCheckFailed"};
  const auto i = static_cast<std::size_t>(state);
  std::vector<std::string> evidence;
  if (auth) evidence.push_back("auth: " + std::string(auth_mode_name(*auth)));
  report.add_check("login", kStatus[i], kCode[i], "ChatGPT", std::move(evidence));
}

void add_route_check(DoctorReport& report, const std::optional<RouteState>& route) {
  if (!route) {
    report.add_check("connection", "warning", "routeUnavailable", "Larkspan");
  } else if (route->codex_route_ready) {
    // Readiness is tested before need, so a ready route is ok even when the two other flags are
    // false.
    report.add_check("connection", "ok", "routeReady", "Larkspan");
  } else if (!route->codex && !route->codex_routing_required) {
    report.add_check("connection", "info", "routeNotRequired", "Larkspan");
  } else {
    report.add_check("connection", "warning", "routeNotReady", "Larkspan");
  }
}

void add_listener_check(DoctorReport& report, const std::optional<RouteState>& route,
                        const std::optional<ListenerStatus>& listener) {
  // A stopped listener matters only while a wanted route is not ready; an absent route or listener
  // status adds nothing.
  if (!route || !route->codex || route->codex_route_ready || !listener || listener->running) return;
  std::string code = "listenerNotRunning";
  if (listener->last_error) {
    // Lower case makes the match independent of spelling: "Address already in use" contains
    // "address" and selects listenerBindFailed.
    const std::string lower = text::ascii_lower(*listener->last_error);
    if (lower.find("bind") != std::string::npos || lower.find("address") != std::string::npos ||
        lower.find("in use") != std::string::npos)
      code = "listenerBindFailed";
  }
  std::vector<std::string> evidence{"listen: " + listener->address + ":" + std::to_string(listener->port)};
  if (listener->last_error) evidence.push_back("last error: " + *listener->last_error);
  report.add_check("connection", "fail", code, "Larkspan", std::move(evidence));
}

void add_desktop_app_check(DoctorReport& report, const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  report.add_check("installation", "warning", "desktopAppUnrecognized", "ChatGPT", entries);
}

}  // namespace larkspan::doctor
