#include "base/config/process_runs.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/config/files.hpp"

namespace larkspan::config {

bool process_runs(long long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // One line; the command name in it is at most 16 bytes.
  constexpr std::uint64_t kMaxStatBytes = 4096;
  auto stat =
      files::read_file("/proc/" + std::to_string(pid) + "/stat", kMaxStatBytes, files::Links::RefuseLast);
  if (!stat) return stat.error().fault != files::ReadFault::Missing;
  // The state letter follows the command name, which may hold ")": the last one ends it.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace larkspan::config
