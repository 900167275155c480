#include "platform/opener.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/runtime/child_start.hpp"
#include "base/support/text.hpp"

namespace larkspan::platform {

AppResult<void> open_with_default_handler(std::string_view target) {
  std::string program = "xdg-open";
  if (const char* named = std::getenv(kOpenerVariable); named != nullptr && !text::trim(named).empty()) {
    program = std::string(text::trim(named));
  }
  std::string argument(target);
  // A target that starts with "-" would read as an option of the opener.
  if (argument.starts_with("-")) return fail(AppError::msg("refusing to open a target that starts with '-'"));
  runtime::ChildStart start;
  start.program = program;
  start.search_path = true;
  start.argv = {program, std::move(argument)};
  const auto started = runtime::start_child(start);
  if (!started) return fail(AppError::msg(fmt::format("{}: {}", program, std::strerror(started.error()))));
  const pid_t pid = *started;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(AppError::msg(fmt::format("{}: {}", program, std::strerror(errno))));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(AppError::msg(fmt::format("{} exited with status {}", program,
                                          WIFEXITED(status) ? WEXITSTATUS(status) : -1)));
  }
  return {};
}

}  // namespace larkspan::platform
