// The runtime half of the doctor: the Codex command-line tool on PATH, in the login
// shell and at every install place, version agreement, and Codex's own diagnosis.
// Blocking (children run one at a time, each under its time limit, in their own
// process group); call from the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codex/cli/run_command.hpp"
#include "doctor/report.hpp"

namespace larkspan::doctor::runtime {

/// The first folder of the PATH value holding "codex" (then "codex.exe", "codex.cmd",
/// "codex.bat") as a regular file.
std::optional<std::filesystem::path> find_codex_on_path(std::string_view path_value);
/// The path after the first "__CODEX_DOCTOR_PATH__" line when it names a regular file.
std::optional<std::filesystem::path> parse_shell_probe_output(std::string_view bytes);

/// What the runtime checks need besides the report.
struct RuntimeInputs {
  std::filesystem::path effective_home;
  std::filesystem::path user_home;
  std::optional<std::filesystem::path> project;
  bool include_native = false;
  bool include_shell = false;
  /// Prepares the outbound proxy variables of the diagnosis run.
  codex_cli::ChildEnvPreparer native_env;
};

/// Steps PATH lookup to Codex's own diagnosis; sets `nativeBinary` and `nativeVersion`.
void run_runtime_checks(DoctorReport& report, const RuntimeInputs& inputs);

}  // namespace larkspan::doctor::runtime
