// Runs one short-lived Codex subcommand under a time limit with a bounded capture of
// its output. The child runs in its own process group; a time-out or a failed capture
// kills the group and reaps the child before the error is returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "codex/cli/child_process.hpp"

namespace larkspan::codex_cli {

/// Most bytes of standard output a run keeps before it fails with "output too large".
inline constexpr std::size_t kMaxStdoutBytes = 2'097'152;
/// Standard error beyond these first bytes is read and dropped.
inline constexpr std::size_t kMaxStderrBytes = 65'536;

/// One run of the tool.
struct CodexCommand {
  std::chrono::nanoseconds time_limit{std::chrono::seconds(3)};
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::filesystem::path codex_home;  // handed to the child as CODEX_HOME
};

/// What a finished run printed.
struct CodexCommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success = false;  // exit code 0
};

/// Why a run or a capture failed. Callers that react to a missed deadline test `kind`;
/// `message` is the text shown and logged ("timeout", "output too large", "no stdout",
/// the system's text of a failed start or read, the environment preparer's text, or
/// `kExitingText` when the program's exit cut the run short).
struct CommandError {
  enum class Kind { Start, TimedOut, OutputTooLarge, Read, Exiting };
  Kind kind = Kind::Start;
  std::string message;

  bool timed_out() const { return kind == Kind::TimedOut; }
};

/// The error text of a run that the program's exit cut short.
inline constexpr std::string_view kExitingText = "stopped: the program is exiting";

/// Puts outbound proxy variables on a child's environment (the OpenAI route); a failure
/// text means the child must not start. Supplied by the egress module.
using ChildEnvPreparer = std::function<AppResult<void>(EnvList&)>;

/// Runs the command. Blocking: call it from the blocking pool or a thread of its own.
/// Errors: see CommandError. `doctor_env` is applied only when the first argument is
/// "doctor" (when absent, the environment is left as it is).
std::expected<CodexCommandOutput, CommandError> run_codex_command(const CodexCommand& request,
                                                                  const ChildEnvPreparer& doctor_env = {});

/// Reads standard output to its end while reading standard error and waiting for the
/// exit, until `deadline` or the program's exit. Errors: TimedOut, OutputTooLarge (beyond
/// `max_stdout` bytes), Read or Exiting. Does not stop the child itself.
std::expected<CodexCommandOutput, CommandError> collect_child_output(
    ChildProcess& child, UniqueFd out, UniqueFd err, std::chrono::steady_clock::time_point deadline,
    std::size_t max_stdout = kMaxStdoutBytes);

/// The PATH value for a child: the program's folder (or ".") then the current entries.
/// Nothing when it cannot be formed (the folder holds the list separator).
std::optional<std::string> path_with_program_dir(const std::filesystem::path& program,
                                                 std::string_view current_path);

}  // namespace larkspan::codex_cli
