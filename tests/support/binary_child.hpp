// The built `larkspan` binary as a child process of an end-to-end test: run under a
// temporary home with a clean locale, its output captured in files next to the home.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan::testing {

/// Variables set for the child on top of the inherited environment (each one
/// replaces any inherited value).
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

/// The process group a child runs in. A child the test stops (SIGSTOP) needs one of its own: in the
/// test program's group, which it shares with the test runner and every test running beside it, it
/// is woken with SIGCONT and ended with SIGHUP by the kernel when that group loses its last parent
/// outside it (an orphaned group with a stopped member), for example when the shell that started
/// the runner in the background ends. Its own group keeps the test program as that parent.
enum class ProcessGroup { Shared, Own };

/// One child process of the binary with its output in `<home>/<tag>.out` and `.err`.
/// A child still running when dropped is killed.
class BinaryChild {
 public:
  BinaryChild(const std::filesystem::path& binary, const std::filesystem::path& home,
              std::vector<std::string> args, const std::string& tag, const EnvOverrides& env = {},
              const std::filesystem::path& input = "/dev/null", ProcessGroup group = ProcessGroup::Shared);
  ~BinaryChild();
  BinaryChild(const BinaryChild&) = delete;
  BinaryChild& operator=(const BinaryChild&) = delete;

  /// The exit code a child that could not be started gives, as a shell's for a command it
  /// could not run.
  static constexpr int kNotStarted = 127;
  /// The exit code (128 + signal when killed; `kNotStarted` when it never started), or nothing
  /// when the process has not ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void terminate();
  /// SIGKILL, then waits for the end.
  void kill_hard();
  std::string out() const;
  std::string err() const;
  /// The child's process id (-1 when it could not be started).
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

/// One finished run of the binary.
struct BinaryRun {
  int code;
  std::string out;
  std::string err;
};

/// Runs the binary to its end (-1 as the code when it does not end in time); each
/// run gets its own `cli<N>` output files.
BinaryRun run_binary(const std::filesystem::path& binary, const std::filesystem::path& home,
                     std::vector<std::string> args, const EnvOverrides& env = {});
/// The same with `input` on the child's standard input.
BinaryRun run_binary_with_input(const std::filesystem::path& binary, const std::filesystem::path& home,
                                std::vector<std::string> args, std::string_view input);

/// Polls `ready` until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace larkspan::testing
