// The check command runner: one check command through the shell in the check's folder,
// its standard output and error in one bounded buffer, stopped at its time limit with
// its whole process group. Called by the goal guard while it holds the folder's check
// lock. Waits for the command without holding a thread (only the start and the kill after
// a time-out go to the blocking pool); never fails (failures are in the outcome) and never
// keeps more than the last 24 KiB of what the command prints.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::mission::check {

/// Bytes read from a stream at once.
inline constexpr std::size_t kReadChunk = 8192;
/// A buffer beyond this size is cut back to its last `kKeptOutput` bytes.
inline constexpr std::size_t kTrimAbove = 24'576;
inline constexpr std::size_t kKeptOutput = 12'288;
inline constexpr std::uint32_t kMaxTimeoutSec = 840;

/// How one run ended.
struct RunOutcome {
  std::string output;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  std::optional<std::string> start_error;
  std::uint64_t duration_ms = 0;
};

/// The interpreter and its fixed arguments ("/bin/sh", "-c"); the command text follows unchanged.
struct ShellProgram {
  std::string program;
  std::vector<std::string> args;
};
ShellProgram shell_program();

/// Folders appended to a check's PATH, in order, for a profile folder.
std::vector<std::string> extra_tool_dirs(const std::filesystem::path& profile);

/// Appends a chunk; a buffer past 24,576 bytes keeps its last 12,288.
void append_output(std::string& buffer, std::string_view chunk);

/// The time limit of a run: 1..840 seconds.
std::uint32_t clamp_timeout(std::uint32_t timeout_sec);

/// Runs the command and waits for its outcome.
boost::asio::awaitable<RunOutcome> run_command(std::string command, std::string folder,
                                               std::uint32_t timeout_sec);

}  // namespace larkspan::mission::check
