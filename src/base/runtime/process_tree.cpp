/*
 * Finds processes by an entry in their environment, read through /proc, and kills them.
 * new_tree_mark makes the name and random value, and end_marked_processes joins them as NAME=value
 * and searches for that text. Each round lists the processes afresh, and nothing is kept between
 * calls, so the mark alone ties the two functions together.
 */
#include "base/runtime/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "base/support/unique_fd.hpp"

namespace larkspan::runtime {

namespace {

constexpr std::string_view kMarkName = "LARKSPAN_TASK_TREE";
/// Environments are read up to this size; the mark of a child of ours comes early in it.
constexpr std::size_t kMostEnvironmentBytes = 4u << 20;
constexpr int kRounds = 5;

/// The pids of this user's processes, this one aside.
std::vector<pid_t> own_processes() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const pid_t self = ::getpid();
  const uid_t uid = ::geteuid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // The end check drops names that are not wholly numeric, such as "self" or "..". This process
    // is left out even if it carries the mark itself.
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    struct stat st {};
    // A process that ended since the directory was read makes the stat fail and is skipped.
    if (::fstatat(::dirfd(proc), entry->d_name, &st, 0) != 0 || st.st_uid != uid) continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

/// True when the process's environment holds "NAME=value" as one entry.
bool carries(pid_t pid, const std::string& entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string environment;
  char chunk[16384];
  // The size is tested before each read, so the text may pass the limit by less than one chunk.
  while (environment.size() < kMostEnvironmentBytes) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    environment.append(chunk, static_cast<std::size_t>(n));
  }
  for (std::size_t at = 0; at < environment.size();) {
    const auto end = environment.find('\0', at);
    const std::string_view one(environment.data() + at,
                               (end == std::string::npos ? environment.size() : end) - at);
    // Whole entries are compared: "NAME=ab" does not match "NAME=abc". A last entry without its
    // NUL is compared too.
    if (one == entry) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

/// The marked processes still there (a zombie's environment reads empty: it is gone already).
std::vector<pid_t> marked(const std::string& entry) {
  std::vector<pid_t> out;
  for (const pid_t pid : own_processes()) {
    if (carries(pid, entry)) out.push_back(pid);
  }
  return out;
}

}  // namespace

TreeMark new_tree_mark() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string value;
  // Four random bits per digit, so 32 digits hold 128 bits.
  for (int i = 0; i < 32; ++i) value += kHex[random() & 15U];
  return {std::string(kMarkName), std::move(value)};
}

std::size_t end_marked_processes(const TreeMark& mark) {
  const std::string entry = mark.first + "=" + mark.second;
  std::size_t signalled = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto left = marked(entry);
    if (left.empty()) break;
    for (const pid_t pid : left) {
      // This counts signals sent, so a process still listed after the pause is signalled and
      // counted again in the next round.
      if (::kill(pid, SIGKILL) == 0) ++signalled;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return signalled;
}

}  // namespace larkspan::runtime
