/*
 * Reads Linux's /proc to tell tests whether a process has ended, has a kill pending, ignores
 * SIGPIPE or has children, and finds descriptors that leaked into a started program. For the
 * latter, InheritableDescriptors holds some open, the script from write_descriptor_lister prints
 * what it inherited, and extra_descriptors filters that listing. Each answer is a snapshot that
 * may be outdated at once.
 */
#include "support/process_state.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace larkspan::testing {

namespace {

/// The fields of /proc/<pid>/stat after the name: the state first (empty when it is gone).
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return {};
  // The name may itself hold spaces and parentheses, so the last one counts: "7 (a) b) S 1" yields
  // "S" and "1".
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

/// True when the hexadecimal signal mask of the status line `name` holds SIGKILL.
bool holds_kill(const std::string& status, std::string_view name) {
  const auto at = status.find(std::string(name) + ":\t");
  if (at == std::string::npos) return false;
  // Skips the name, colon and tab. Signal n is bit n - 1, so SIGKILL (9) is 0x100.
  const auto mask = std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 16);
  return (mask & (1ULL << (SIGKILL - 1))) != 0;
}

}  // namespace

// A zombie counts as dead: it has ended and only waits for its parent to collect it.
bool process_dead(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.empty() || fields[0] == "Z";
}

bool process_untouched(pid_t pid) {
  const auto fields = stat_fields(pid);
  // The state, then the parent, group, session, terminal and its foreground group, the flags.
  if (fields.size() < 7 || fields[0] == "Z" || fields[0] == "X") return false;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  if ((std::strtoul(fields[6].c_str(), nullptr, 10) & kExiting) != 0) return false;
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::stringstream status;
  status << file.rdbuf();
  // SigPnd holds signals pending for the thread, ShdPnd those for the whole process. A status file
  // that could not be opened gives false.
  return file && !holds_kill(status.str(), "SigPnd") && !holds_kill(status.str(), "ShdPnd");
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* rest = nullptr;
    const long pid = std::strtol(name.c_str(), &rest, 10);
    // Keeps only names that are numbers throughout, which are the processes.
    if (rest == name.c_str() || *rest != '\0') continue;
    const auto fields = stat_fields(static_cast<pid_t>(pid));
    // Field 1 is the parent. A process that ended since the folder was read has no fields and is
    // skipped.
    if (fields.size() > 1 && std::strtol(fields[1].c_str(), nullptr, 10) == parent)
      out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

std::filesystem::path write_descriptor_lister(const std::filesystem::path& folder) {
  const auto script = folder / "list-descriptors.sh";
  // exec replaces the shell, so ls shows the descriptors it inherited. The temporary stream closes
  // with this statement, leaving the script complete and runnable.
  std::ofstream(script) << "#!/bin/sh\nif [ -n \"$1\" ]; then exec ls -l /proc/self/fd > \"$1\"; fi\n"
                           "exec ls -l /proc/self/fd\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

std::string extra_descriptors(std::string_view listing) {
  std::istringstream lines{std::string(listing)};
  std::string line;
  std::string extra;
  while (std::getline(lines, line)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // In "... 64 5 -> /dev/null" the last space before the arrow's own precedes the 5, giving
    // descriptor "5".
    const auto name_start = line.rfind(' ', arrow - 1);
    const std::string fd = line.substr(name_start + 1, arrow - name_start - 1);
    const std::string target = line.substr(arrow + 4);
    if (fd == "0" || fd == "1" || fd == "2") continue;
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;  // ls reading the folder
    extra += fd + " -> " + target + "\n";
  }
  return extra;
}

// Both are opened without close-on-exec, so a program started meanwhile inherits them unless the
// launcher closes them.
InheritableDescriptors::InheritableDescriptors() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ >= 0) {
    (void)::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    (void)::listen(listener_, 4);
  }
  file_ = ::open("/dev/null", O_RDONLY);
}

InheritableDescriptors::~InheritableDescriptors() {
  if (listener_ >= 0) ::close(listener_);
  if (file_ >= 0) ::close(file_);
}

bool ignores_broken_pipe(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigIgn:")) continue;
    // stoull skips the tab after the label. SIGPIPE (13) is bit 12, or 0x1000.
    const auto mask = std::stoull(line.substr(7), nullptr, 16);
    return ((mask >> (SIGPIPE - 1)) & 1U) != 0;
  }
  return false;
}

}  // namespace larkspan::testing
