#include "platform/zenity.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/runtime/child_start.hpp"

namespace larkspan::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputLimit = 64 * 1024;
constexpr const char* kProgram = "zenity";

bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool found_in_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

/// Reaps the child, waiting at most `limit`; none when it still runs.
std::optional<int> reap_within(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    ::usleep(5000);
  }
}

}  // namespace

bool zenity_available() {
  return (variable_set("DISPLAY") || variable_set("WAYLAND_DISPLAY")) && found_in_path(kProgram);
}

std::optional<ZenityResult> run_zenity(const std::vector<std::string>& arguments, Clock::duration limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  runtime::ChildStart start;
  start.program = kProgram;
  start.search_path = true;
  start.argv = {kProgram};
  start.argv.insert(start.argv.end(), arguments.begin(), arguments.end());
  start.streams = {runtime::kNullDevice, out[1], runtime::kNullDevice};
  start.new_process_group = true;
  start.default_signals = true;
  const auto started = runtime::start_child(start);
  ::close(out[1]);
  if (!started) {
    ::close(out[0]);
    spdlog::debug("[Dialog] zenity cannot start: {}", std::strerror(started.error()));
    return std::nullopt;
  }
  const pid_t pid = *started;
  ZenityResult result;
  const auto deadline = Clock::now() + limit;
  bool open = true;
  bool timed_out = false;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd{out[0], POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
      break;
    }
    // Beyond the bound the output is drained and dropped, so the child never blocks on it.
    const std::size_t room = kOutputLimit - std::min(kOutputLimit, result.output.size());
    result.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(out[0]);
  std::optional<int> status;
  if (!timed_out) {
    const auto left = deadline - Clock::now();
    status = reap_within(pid, std::max<Clock::duration>(left, std::chrono::milliseconds(200)));
  }
  if (!status) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    if (reap_within(pid, std::chrono::seconds(5))) runtime::child_released(pid);
    spdlog::warn("[Dialog] zenity was still open at its time limit and was closed");
    return std::nullopt;
  }
  runtime::child_released(pid);
  if (*status < 0 || !WIFEXITED(*status)) return std::nullopt;
  result.exit_code = WEXITSTATUS(*status);
  return result;
}

}  // namespace larkspan::platform
