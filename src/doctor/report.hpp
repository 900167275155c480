// The doctor's findings: the finding and report records, the scan request, the status
// order and the builders of the connection, login and desktop findings. Every check of
// the doctor adds its findings here; nothing here reads files or starts children.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::doctor {

/// One finding. Findings the program builds carry codes, subjects and evidence, never prose.
struct DoctorCheck {
  std::string category;
  std::string status;
  std::string code;
  std::string subject;
  std::vector<std::string> evidence;
  bool native = false;
  std::optional<std::string> summary;
  std::optional<std::string> remediation;
  bool operator==(const DoctorCheck&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = DoctorCheck;
    return define("DoctorCheck", field("category", &S::category), field("status", &S::status),
                  field("code", &S::code), field("subject", &S::subject), field("evidence", &S::evidence),
                  field("native", &S::native), field("summary", &S::summary).write_null(),
                  field("remediation", &S::remediation).write_null());
  }
};

/// The doctor report: a few facts about the machine and the findings.
struct DoctorReport {
  std::string generated_at;
  std::optional<std::string> project_path;
  std::string codex_home;
  std::string larkspan_home;
  std::optional<std::string> native_binary;
  std::optional<std::string> native_version;
  std::vector<DoctorCheck> checks;

  /// Appends a finding built by the program (`native` false, no summary or remediation).
  void add_check(std::string_view category, std::string_view status, std::string_view code,
                 std::string_view subject, std::vector<std::string> evidence = {});

  static constexpr auto schema() {
    using namespace record;
    using S = DoctorReport;
    return define("DoctorReport", field("generatedAt", &S::generated_at),
                  field("projectPath", &S::project_path).write_null(), field("codexHome", &S::codex_home),
                  field("larkspanHome", &S::larkspan_home),
                  field("nativeBinary", &S::native_binary).write_null(),
                  field("nativeVersion", &S::native_version).write_null(), field("checks", &S::checks));
  }
};

/// The arguments of a scan (object, or an array of one to three values in this order).
struct DoctorRequest {
  std::optional<std::string> project_path;
  bool include_native = false;
  bool include_shell = false;

  static constexpr auto schema() {
    using namespace record;
    using S = DoctorRequest;
    return define("DoctorRequest", field("projectPath", &S::project_path),
                  field("includeNative", &S::include_native).defaulted(),
                  field("includeShell", &S::include_shell).defaulted());
  }
};

/// "fail" 0, "warning" 1, "info" 2, anything else 3.
int status_rank(std::string_view status);
/// Stable sort of the findings by status rank.
void sort_by_status(std::vector<DoctorCheck>& checks);

/// The kind of Codex login written in evidence.
enum class AuthMode { ChatGpt, ApiKey, AccessToken, Unknown };
std::string_view auth_mode_name(AuthMode mode);

/// The proxy's route flags (absent: the status could not be had).
struct RouteState {
  bool codex = false;
  bool codex_routing_required = false;
  bool codex_route_ready = false;
};

/// The local proxy server's listener.
struct ListenerStatus {
  std::string address;
  std::uint16_t port = 0;
  bool running = false;
  std::optional<std::string> last_error;
};

/// Login states of the desktop session status, in the builder's numbering.
enum class LoginState : int { SignedIn = 0, SignedOut = 1, Unavailable = 2, CheckFailed = 3 };

void add_login_check(DoctorReport& report, LoginState state, std::optional<AuthMode> auth);
void add_route_check(DoctorReport& report, const std::optional<RouteState>& route);
void add_listener_check(DoctorReport& report, const std::optional<RouteState>& route,
                        const std::optional<ListenerStatus>& listener);
void add_desktop_app_check(DoctorReport& report, const std::vector<std::string>& entries);

}  // namespace larkspan::doctor
