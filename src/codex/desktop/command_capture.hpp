// Runs one prepared child command with a time limit and captures its standard
// output up to a byte limit, for the short desktop-application scripts and queries.
// Called on a blocking-pool thread (it polls and sleeps); never lets a child outlive
// its time limit, and never lets a chatty child block on a full pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <variant>

#include "base/support/app_error.hpp"
#include "base/support/unique_fd.hpp"
#include "codex/cli/child_process.hpp"

namespace larkspan::codex_desktop {

/// What a finished child left: its exit code and the first bytes of its output.
struct CommandOutput {
  std::int32_t exit_code = 0;
  std::string stdout_bytes;
};

/// The child outlived its time limit and was killed with its process group.
struct CommandTimedOut {};

using CaptureResult = std::variant<CommandOutput, CommandTimedOut>;

/// Starts the command (standard input and error on the null device, standard output
/// a pipe) and waits for it until `limit`; output beyond `max_bytes` is dropped.
/// Errors: the start failure, "command stdout was not captured", a read error, or
/// "command output reader did not finish" when the pipe stays open a second after
/// the child exited (a grandchild holding it).
AppResult<CaptureResult> run_command_capture(codex_cli::SpawnOptions command, std::chrono::nanoseconds limit,
                                             std::size_t max_bytes);

/// Drains the pipe to its end, keeping at most `max_bytes`, then closes it and
/// sends the bytes or the read error.
void read_child_output(UniqueFd pipe, std::size_t max_bytes, std::promise<AppResult<std::string>> sender);

}  // namespace larkspan::codex_desktop
