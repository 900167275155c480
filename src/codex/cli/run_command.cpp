/*
 * Runs a child process under one deadline and returns what it printed, or the reason it was cut
 * short. run_codex_command turns the request into spawn options, with PATH and the error stream
 * chosen by the first argument, then hands the pipes to collect_child_output. That function polls
 * both pipes together with the program's exit signal, and waits for the exit status only once both
 * have ended. On an error it leaves the child as it is, so its caller has to kill and reap it.
 */
#include "codex/cli/run_command.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/runtime/exit_signal.hpp"

namespace larkspan::codex_cli {

namespace {

/// How often a child whose streams have ended is asked for its exit status while it lingers.
constexpr auto kExitLookPause = std::chrono::milliseconds(200);

// For a first argument outside this list run_codex_command asks for no error pipe. "doctor" gets
// the PATH prefix below but is not in this list.
bool captures_stderr(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const auto& first = args.front();
  return first == "delete" || first == "--version" || first == "features";
}

bool prepends_program_dir(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const auto& first = args.front();
  return first == "--version" || first == "doctor" || first == "delete" || first == "features";
}

/// Milliseconds to wait; without the exit's descriptor, at most a second between two looks at it.
int remaining_ms(std::chrono::steady_clock::time_point deadline, bool exit_by_asking) {
  // The cast drops the part below a millisecond, so with less than one left the result is 0, which
  // the caller takes as a time-out.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Adding 1 makes up for the dropped part, so poll does not return just before the deadline:
  // 250.4 ms left gives 250, then 251. The cap keeps the value within int, and the caller's loop
  // asks again after a capped wait.
  return static_cast<int>(std::min<long long>(left.count() + 1, exit_by_asking ? 1000 : 60'000));
}

}  // namespace

std::optional<std::string> path_with_program_dir(const std::filesystem::path& program,
                                                 std::string_view current_path) {
  std::string dir = program.has_parent_path() ? program.parent_path().string() : std::string(".");
  // PATH has no escape for its separator, so a folder such as "/opt/a:b" would be read as two
  // entries.
  if (dir.find(':') != std::string::npos) return std::nullopt;
  std::string out = dir;
  // An empty current value adds no separator, since an empty PATH entry stands for the working
  // directory.
  if (!current_path.empty()) {
    out += ':';
    out += current_path;
  }
  return out;
}

std::expected<CodexCommandOutput, CommandError> collect_child_output(
    ChildProcess& child, UniqueFd out, UniqueFd err, std::chrono::steady_clock::time_point deadline,
    std::size_t max_stdout) {
  CodexCommandOutput result;
  char buffer[16384];
  const auto exit = runtime::exit_signal();
  const CommandError exiting{CommandError::Kind::Exiting, std::string(kExitingText)};
  while (out || err) {
    if (exit->tripped()) return std::unexpected(exiting);
    pollfd fds[3];
    nfds_t count = 0;
    // An index of -1 marks a stream without a slot this round, and drain skips it.
    int out_index = -1, err_index = -1;
    if (out) {
      out_index = static_cast<int>(count);
      fds[count++] = pollfd{out.get(), POLLIN, 0};
    }
    if (err) {
      err_index = static_cast<int>(count);
      fds[count++] = pollfd{err.get(), POLLIN, 0};
    }
    // The exit's descriptor last: it only ends the wait.
    if (exit->wake_fd() >= 0) fds[count++] = pollfd{exit->wake_fd(), POLLIN, 0};
    const int wait_ms = remaining_ms(deadline, exit->wake_fd() < 0);
    if (wait_ms == 0) return std::unexpected(CommandError{CommandError::Kind::TimedOut, "timeout"});
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CommandError{CommandError::Kind::Read, std::system_category().message(errno)});
    }
    if (ready == 0) continue;  // the deadline check above ends the loop
    auto drain = [&](int index, UniqueFd& fd, bool is_out) -> std::optional<CommandError> {
      if (index < 0 || fds[index].revents == 0) return std::nullopt;
      // One read per round, for any event and not just POLLIN: a closed pipe may report only
      // POLLHUP, and the read of 0 bytes is what shows its end.
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return std::nullopt;
        return CommandError{CommandError::Kind::Read, std::system_category().message(errno)};
      }
      if (n == 0) {
        // Closing empties the handle, which takes the stream out of the next round and ends the
        // loop once both are gone.
        fd.reset();
        return std::nullopt;
      }
      const std::string_view chunk(buffer, static_cast<std::size_t>(n));
      if (is_out) {
        if (result.stdout_bytes.size() + chunk.size() > max_stdout)
          return CommandError{CommandError::Kind::OutputTooLarge, "output too large"};
        result.stdout_bytes.append(chunk);
      } else if (result.stderr_bytes.size() < kMaxStderrBytes) {
        // With 65,000 bytes held, a chunk of 1,000 adds its first 536. Reading goes on past the
        // limit because a full pipe would block the child.
        result.stderr_bytes.append(chunk.substr(0, kMaxStderrBytes - result.stderr_bytes.size()));
      }
      return std::nullopt;
    };
    if (auto e = drain(out_index, out, true)) return std::unexpected(*e);
    if (auto e = drain(err_index, err, false)) return std::unexpected(*e);
  }
  // Both streams have ended; the exit is waited for in slices, so the program's exit still cuts it.
  std::optional<int> status;
  while (
      !(status = child.wait_until(std::min(deadline, std::chrono::steady_clock::now() + kExitLookPause)))) {
    if (exit->tripped()) return std::unexpected(exiting);
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(CommandError{CommandError::Kind::TimedOut, "timeout"});
  }
  result.success = exited_successfully(*status);
  return result;
}

std::expected<CodexCommandOutput, CommandError> run_codex_command(const CodexCommand& request,
                                                                  const ChildEnvPreparer& doctor_env) {
  // Taken before the environment is prepared and the child spawned, so that time counts against
  // the limit too.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(request.time_limit);
  SpawnOptions options;
  options.program = request.program;
  options.args = request.args;
  if (!request.working_dir.empty()) options.working_dir = request.working_dir;
  options.env.emplace_back("CODEX_HOME", request.codex_home.string());
  options.stdin_mode = Stdio::Null;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = captures_stderr(request.args) ? Stdio::Pipe : Stdio::Null;
  if (prepends_program_dir(request.args)) {
    const char* current = std::getenv("PATH");
    if (auto path = path_with_program_dir(request.program, current ? current : "")) {
      options.env.emplace_back("PATH", *path);
    }
  }
  if (!request.args.empty() && request.args.front() == "doctor" && doctor_env) {
    if (auto prepared = doctor_env(options.env); !prepared) {
      return std::unexpected(CommandError{CommandError::Kind::Start, prepared.error().display()});
    }
  }

  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected(CommandError{CommandError::Kind::Start, child.error().display()});
  UniqueFd out = child->take_stdout();
  if (!out) return std::unexpected(CommandError{CommandError::Kind::Start, "no stdout"});
  auto collected = collect_child_output(*child, std::move(out), child->take_stderr(), deadline);
  if (!collected) {
    // The kill comes first, or the wait could last as long as the child does.
    child->kill_group();
    child->wait();
    return std::unexpected(collected.error());
  }
  return collected;
}

}  // namespace larkspan::codex_cli
