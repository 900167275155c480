#include "support/process_state.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace larkspan::testing {

bool process_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::filesystem::path write_descriptor_lister(const std::filesystem::path& folder) {
  const auto script = folder / "list-descriptors.sh";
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
    const auto name_start = line.rfind(' ', arrow - 1);
    const std::string fd = line.substr(name_start + 1, arrow - name_start - 1);
    const std::string target = line.substr(arrow + 4);
    if (fd == "0" || fd == "1" || fd == "2") continue;
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;  // ls reading the folder
    extra += fd + " -> " + target + "\n";
  }
  return extra;
}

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
    const auto mask = std::stoull(line.substr(7), nullptr, 16);
    return ((mask >> (SIGPIPE - 1)) & 1U) != 0;
  }
  return false;
}

}  // namespace larkspan::testing
