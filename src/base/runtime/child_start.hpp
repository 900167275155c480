// Starting a child program: fork, its standard streams (and no other descriptor of this
// process), working folder, process group and signals, the open-file limit the program
// started with, then exec. Every launcher of the program goes through here (Codex CLI runs,
// the opener, the installer); between fork and exec the child makes async-signal-safe calls only.
#pragma once

#include <sys/types.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace larkspan::runtime {

/// A standard stream of the child left as this process has it.
inline constexpr int kInheritStream = -1;
/// A standard stream of the child connected to /dev/null.
inline constexpr int kNullDevice = -2;

/// How to start one child.
struct ChildStart {
  /// A path to the program; with `search_path`, a name without a slash is looked up in PATH.
  std::string program;
  bool search_path = false;
  /// The arguments, the program's own name first.
  std::vector<std::string> argv;
  /// "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> environment;
  /// Standard input, output and error: a descriptor of this process (duplicated into
  /// place), `kInheritStream` or `kNullDevice`.
  std::array<int, 3> streams{kInheritStream, kInheritStream, kInheritStream};
  std::optional<std::string> working_dir;
  /// Leader of a new process group.
  bool new_process_group = false;
  /// SIGPIPE, SIGINT, SIGTERM and SIGHUP back to their defaults and no signal blocked
  /// (otherwise the child keeps what the calling thread has).
  bool default_signals = false;
};

/// Starts the child and returns its process id once it runs the program; the errno of a
/// start that failed (no such program, a stream or working folder that cannot be set up).
std::expected<pid_t, int> start_child(const ChildStart& start);

}  // namespace larkspan::runtime
