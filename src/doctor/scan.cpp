/*
 * Runs a whole doctor scan as one coroutine and returns the finished report, or an error code. The
 * report is moved into the file checks on the blocking pool, back out, and then into the runtime
 * checks, so one task at a time owns it. Connection, login and desktop findings come last, built
 * from the caller's probes. A bad project folder or an exception in either pool task ends the
 * scan, while a missing or unanswered status probe does not.
 */
#include "doctor/scan.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/config/paths.hpp"
#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "codex/cli/discovery.hpp"
#include "doctor/files_scan.hpp"
#include "doctor/runtime_checks.hpp"
#include "doctor/time_limit.hpp"
#include "proxy/core/time_text.hpp"
#include "settings/accessors.hpp"

namespace larkspan::doctor {

namespace fs = std::filesystem;

namespace {

constexpr auto kStatusLimit = std::chrono::seconds(5);

/// The project folder of a request: none for blank text; absolute existing folders only.
std::expected<std::optional<fs::path>, std::string> project_folder(const std::optional<std::string>& given) {
  if (!given) return std::optional<fs::path>{};
  const std::string_view trimmed = text::trim(*given);
  if (trimmed.empty()) return std::optional<fs::path>{};
  const fs::path path{std::string(trimmed)};
  struct stat st {};
  // Relative paths, missing paths and plain files all give the same error. stat follows links, so
  // a link to a folder is accepted.
  if (!path.is_absolute() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(std::string(kInvalidProject));
  return std::optional<fs::path>{codex_cli::canonicalize_or_keep(path)};
}

}  // namespace

// The environment variable comes first and an empty value counts as unset. This is the home handed
// to the child processes.
fs::path effective_codex_home() {
  if (const char* env = std::getenv("CODEX_HOME"); env != nullptr && *env != '\0')
    return codex_cli::canonicalize_or_keep(fs::path(env));
  return codex_cli::canonicalize_or_keep(config::get_home_dir() / ".codex");
}

// The home chosen in the application's settings, which does not look at CODEX_HOME. It can
// therefore differ from the effective one, and the report carries both.
fs::path configured_codex_home() {
  if (auto dir = settings::get_codex_config_dir_override()) return *dir;
  return config::get_home_dir() / ".codex";
}

std::string now_rfc3339() { return proxy::core::rfc3339_utc(std::chrono::system_clock::now()); }

boost::asio::awaitable<std::expected<DoctorReport, std::string>> run_scan(DoctorRequest request,
                                                                          ScanProbes probes) {
  const fs::path codex_home = effective_codex_home();
  const fs::path configured = configured_codex_home();
  const fs::path user_home = config::get_home_dir();
  auto project = project_folder(request.project_path);
  // The request is refused before any work reaches the pool.
  if (!project) co_return std::unexpected(project.error());

  DoctorReport report;
  report.generated_at = now_rfc3339();
  if (*project) report.project_path = (*project)->string();
  report.codex_home = codex_home.string();
  report.larkspan_home = configured.string();

  runtime::RuntimeInputs inputs;
  inputs.effective_home = codex_home;
  inputs.user_home = user_home;
  inputs.project = *project;
  inputs.include_native = request.include_native;
  inputs.include_shell = request.include_shell;
  inputs.native_env = probes.native_env;
  // Files first, then the runtime checks, both on the blocking pool.
  // A task that fails on the pool (an exception out of a library) ends the scan.
  auto files_task = [report = std::move(report), configured, user_home, codex_home,
                     project = *project]() mutable -> std::optional<DoctorReport> {
    try {
      return files::doctor_files_task(std::move(report), configured, user_home, codex_home, project);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto files_work = ::larkspan::runtime::on_blocking_pool(std::move(files_task));
  auto files_done = co_await std::move(files_work);
  // The report went into the task, so after a failure there is no partial one left to return.
  if (!files_done) co_return std::unexpected(std::string(kScanFailed));
  // This task may start only after the file checks are done, since it takes over their report with
  // the findings already in it.
  auto runtime_task = [report = std::move(*files_done), inputs]() mutable -> std::optional<DoctorReport> {
    try {
      runtime::run_runtime_checks(report, inputs);
      return std::move(report);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto runtime_work = ::larkspan::runtime::on_blocking_pool(std::move(runtime_task));
  auto runtime_done = co_await std::move(runtime_work);
  if (!runtime_done) co_return std::unexpected(std::string(kScanFailed));
  report = std::move(*runtime_done);
  // Sorting covers the file and runtime findings only. Those added below keep their own order at
  // the end, whatever their status.
  sort_by_status(report.checks);

  std::optional<RouteState> route;
  if (probes.route) {
    auto asking = blocking_within(probes.route, kStatusLimit);
    // Without an answer the route stays empty, which add_route_check reports as routeUnavailable
    // and add_listener_check passes over in silence.
    if (auto got = co_await std::move(asking)) route = *got;
  }
  std::optional<ListenerStatus> listener;
  if (probes.listener) {
    auto asking = blocking_within(probes.listener, kStatusLimit);
    if (auto got = co_await std::move(asking)) listener = *got;
  }
  add_route_check(report, route);
  add_listener_check(report, route, listener);

  if (probes.desktop_session) {
    auto reading = ::larkspan::runtime::on_blocking_pool(probes.desktop_session);
    const DesktopSession session = co_await std::move(reading);
    add_login_check(report, session.state, session.auth);
    // The packages are listed only when the session finds no Codex, to name desktop apps that may
    // explain it. An empty list adds no finding.
    if (!session.codex_available && probes.desktop_packages) {
      auto listing = ::larkspan::runtime::on_blocking_pool(probes.desktop_packages);
      add_desktop_app_check(report, co_await std::move(listing));
    }
  }
  co_return report;
}

}  // namespace larkspan::doctor
