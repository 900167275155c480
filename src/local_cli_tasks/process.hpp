// The process runner of local CLI agents: starts one agent as a child in its own
// process group, feeds its input, captures its output with hard byte limits, and
// ends the whole group on a time-out, a stop request, the program's exit or any failure. Called by the
// drivers on the blocking pool; knows nothing of tasks and never logs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace larkspan::local_cli_tasks {

/// A single-value stop cell shared by a task's store entry (sender) and its worker.
struct StopSignal {
  std::atomic<bool> stopped{false};
  std::atomic<bool> receiver_alive{true};

  void send() { stopped.store(true); }
  bool is_set() const { return stopped.load(); }
};

inline constexpr std::size_t kMaxStdoutBytes = 131'072;
inline constexpr std::size_t kMaxStderrBytes = 32'768;

struct CliInvocation {
  std::string stdin_bytes;
  std::chrono::milliseconds time_limit{300'000};
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> output_counter;
};

struct CliOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};

/// Blocking: one run. Failures: "cancelled", "timed_out", "<program>: <error>",
/// "missing_stdin"/"missing_stdout"/"missing_stderr", "output_limit",
/// "invalid_utf8_output", or the system's error text.
std::expected<CliOutput, std::string> run_cli(const CliInvocation& invocation);

}  // namespace larkspan::local_cli_tasks
