/*
 * Examines the Codex command-line tool by running it, with each result going into the report as a
 * finding. run_runtime_checks looks through PATH, asks the login shell, then asks each candidate
 * install for its version. The first candidate that answers becomes the report's native binary,
 * and only that one is run for its own diagnosis. A failed probe becomes a finding and the later
 * steps still run, except that without a working install there is no diagnosis.
 */
#include "doctor/runtime_checks.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "base/support/text.hpp"
#include "codex/cli/discovery.hpp"
#include "codex/cli/version.hpp"
#include "doctor/runtime_native_report.hpp"

namespace larkspan::doctor::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShellMarker = "__CODEX_DOCTOR_PATH__";
constexpr std::string_view kKnownShells[] = {"sh", "bash", "zsh", "fish", "ksh"};

bool is_plain_file(const fs::path& path) {
  // stat follows symbolic links, so a link to a regular file counts as one.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/// Where the children of the checks run: the project, else the Codex home, else the user's home.
fs::path child_working_dir(const RuntimeInputs& inputs) {
  // run_scan passes only a project that project_folder has accepted, so it is not tested again
  // here, while the Codex home may not exist yet.
  if (inputs.project) return *inputs.project;
  struct stat st {};
  if (::stat(inputs.effective_home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return inputs.effective_home;
  return inputs.user_home;
}

void probe_shell(DoctorReport& report, const RuntimeInputs& inputs) {
  if (!inputs.include_shell) {
    report.add_check("installation", "info", "shellSkipped", "Codex");
    return;
  }
  // An unset SHELL becomes an empty path and ends in shellUnavailable like an unknown shell. The
  // list of known names also ensures that the probe's syntax and the -lic flags fit the shell.
  const char* shell_env = std::getenv("SHELL");
  const fs::path shell = shell_env != nullptr ? fs::path(shell_env) : fs::path();
  const std::string name = shell.filename().string();
  const bool known =
      std::find(std::begin(kKnownShells), std::end(kKnownShells), name) != std::end(kKnownShells);
  if (shell.empty() || !shell.is_absolute() || !is_plain_file(shell) || !known) {
    report.add_check("installation", "warning", "shellUnavailable", "Codex");
    return;
  }
  codex_cli::CodexCommand command;
  command.time_limit = std::chrono::seconds(5);
  command.program = shell;
  // The marker sets the answer apart from anything the startup files print. Fish gets its own form
  // of command substitution. The exit status is that of printf, so a shell without codex still
  // succeeds and prints the bare marker, which parse_shell_probe_output turns into no path.
  const std::string probe = name == "fish" ? "printf '__CODEX_DOCTOR_PATH__%s\\n' (command -v codex)"
                                           : "printf '__CODEX_DOCTOR_PATH__%s\\n' \"$(command -v codex)\"";
  // Login and interactive mode load the user's startup files, so the lookup sees the PATH of a
  // normal terminal.
  command.args = {"-lic", probe};
  command.working_dir = child_working_dir(inputs);
  command.codex_home = inputs.effective_home;
  const auto run = codex_cli::run_codex_command(command);
  std::optional<fs::path> found;
  if (run && run->success) found = parse_shell_probe_output(run->stdout_bytes);
  if (!found) {
    report.add_check("installation", "warning", "shellUnavailable", "Codex");
    return;
  }
  report.add_check("installation", "info", "shellDefault", found->string(), {shell.string()});
}

void run_native(DoctorReport& report, const RuntimeInputs& inputs, const fs::path& tool) {
  if (!inputs.include_native) {
    report.add_check("native", "info", "nativeSkipped", "Codex Doctor");
    return;
  }
  codex_cli::CodexCommand command;
  command.time_limit = std::chrono::seconds(60);
  command.program = tool;
  command.args = {"doctor", "--json"};
  command.working_dir = child_working_dir(inputs);
  command.codex_home = inputs.effective_home;
  // The run has no value both when the preparer fails and when the command itself does. The error
  // text kept here tells the two apart, giving nativeProxy instead of nativeTimeout.
  std::optional<std::string> env_failure;
  codex_cli::ChildEnvPreparer preparer;
  if (inputs.native_env) {
    preparer = [&](codex_cli::EnvList& env) -> AppResult<void> {
      auto prepared = inputs.native_env(env);
      if (!prepared) env_failure = prepared.error().display();
      return prepared;
    };
  }
  const auto run = codex_cli::run_codex_command(command, preparer);
  if (!run) {
    if (env_failure) {
      report.add_check("native", "warning", "nativeProxy", tool.string(), {*env_failure});
    } else {
      report.add_check("native", "warning", "nativeTimeout", tool.string());
    }
    return;
  }
  // The exit status is not consulted: the output counts whenever it parses as a report.
  auto findings = parse_native_report(run->stdout_bytes);
  if (!findings) {
    report.add_check("native", "warning", "nativeUnavailable", tool.string());
    return;
  }
  // These findings go straight into checks because add_check cannot set native, summary or
  // remediation.
  for (auto& finding : *findings) report.checks.push_back(std::move(finding));
}

}  // namespace

std::optional<fs::path> find_codex_on_path(std::string_view path_value) {
  std::size_t start = 0;
  // The bound includes size() so that a last, empty element is still visited and the loop then
  // ends. For "/a::/b" the starts are 0, 3 and 4; the empty folder at 3 is skipped, not read as
  // the current directory, and start 7 stops the loop.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view folder = path_value.substr(start, end - start);
    if (!folder.empty()) {
      // Folder order outranks name order: codex.exe in an earlier folder wins over codex in a
      // later one.
      for (const std::string_view name : {"codex", "codex.exe", "codex.cmd", "codex.bat"}) {
        fs::path candidate = fs::path(std::string(folder)) / name;
        if (is_plain_file(candidate)) return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> parse_shell_probe_output(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // 21 is the length of the marker. The first marked line decides: if the rest is an alias text,
    // a bare name or empty, the result is nothing and later lines are not tried.
    if (line.size() >= 21 && line.starts_with(kShellMarker)) {
      const fs::path path(std::string(line.substr(kShellMarker.size())));
      if (path.is_absolute() && is_plain_file(path)) return path;
      return std::nullopt;
    }
    start = end + 1;
  }
  return std::nullopt;
}

void run_runtime_checks(DoctorReport& report, const RuntimeInputs& inputs) {
  const char* path_env = std::getenv("PATH");
  if (auto found = find_codex_on_path(path_env != nullptr ? path_env : "")) {
    report.add_check("installation", "info", "processDefault", found->string());
  } else {
    report.add_check("installation", "info", "processDefaultMissing", "PATH");
  }
  probe_shell(report, inputs);

  // The set drops duplicates and sorts as text, so 0.2.0, 0.1.0 and 0.2.0 give two versions and
  // one versionMismatch finding listing 0.1.0 first.
  std::set<std::string> versions;
  std::optional<fs::path> chosen;
  for (const auto& candidate : codex_cli::codex_cli_candidates()) {
    codex_cli::CodexCommand command;
    command.time_limit = std::chrono::seconds(3);
    command.program = candidate;
    command.args = {"--version"};
    command.working_dir = child_working_dir(inputs);
    command.codex_home = inputs.effective_home;
    const auto run = codex_cli::run_codex_command(command);
    std::optional<std::string> version;
    if (run) version = codex_cli::parse_codex_version(*run);
    if (!version) {
      report.add_check("installation", "warning", "installationBroken", candidate.string());
      continue;
    }
    report.add_check("installation", "ok", "installationFound", candidate.string(), {*version});
    versions.insert(*version);
    // native_binary must be empty on entry, because it guards chosen as well. A value set
    // beforehand would leave chosen empty and end in installationMissing.
    if (!report.native_binary) {
      report.native_binary = candidate.string();
      report.native_version = *version;
      chosen = candidate;
    }
  }
  if (versions.size() > 1)
    report.add_check("installation", "warning", "versionMismatch", "Codex",
                     std::vector<std::string>(versions.begin(), versions.end()));
  if (!chosen) {
    report.add_check("installation", "fail", "installationMissing", "Codex");
    return;
  }
  run_native(report, inputs, *chosen);
}

}  // namespace larkspan::doctor::runtime
