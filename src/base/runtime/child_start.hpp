// Starting a child program: fork, its standard streams (and no other descriptor of this
// process), working folder, process group and signals, the open-file limit the program
// started with, then exec. Every launcher of the program goes through here (Codex CLI runs,
// the opener, the installer); between fork and exec the child makes async-signal-safe calls only.
// A child is supervised unless it is the user's to keep: the child watcher ends it (its group
// when it leads one) when this program ends, however it ends.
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
  /// (otherwise the child keeps what the calling thread has blocked, but SIGINT, SIGTERM and
  /// SIGHUP as the program was started with them).
  bool default_signals = false;
  /// The user's to keep (what the opener starts, the installer of an update): it stays when this
  /// program ends. Otherwise the child is supervised: it (with its group when it leads one) is
  /// ended when this program ends, a kill or a crash included, until `child_released`.
  bool outlives_program = false;
};

/// Starts the child and returns its process id once it runs the program; the errno of a
/// start that failed (no such program, a stream or working folder that cannot be set up).
std::expected<pid_t, int> start_child(const ChildStart& start);

/// Starts the child watcher now, so that it is a copy of a small process (the program calls it
/// early, before its threads); otherwise the first supervised start does. The errno of a
/// watcher that cannot be started.
std::expected<void, int> start_child_watcher();

/// A supervised child was reaped: its pid may be another process's soon, so from now on only
/// its group is ended with the program (a group's id is not given out while it has members).
void child_reaped(pid_t pid);

/// The program signals this supervised child and its group no more: nothing of it is ended with
/// the program. Called once it is reaped and its group was ended, or left, for good.
void child_released(pid_t pid);

}  // namespace larkspan::runtime
