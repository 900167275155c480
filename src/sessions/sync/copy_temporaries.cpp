/*
 * Names the temporary files of session copies and clears out abandoned ones. The name carries the
 * writer's pid, which the clean-up reads back to tell a copy in progress from a leftover; names
 * without a usable pid are judged by age.
 */
#include "sessions/sync/copy_temporaries.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

namespace larkspan::sessions::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPrefix = ".codexsync-tmp-";

// The pid of "{pid}.{uuid}" after the prefix; none for a bare uuid (no "." in it).
std::optional<long long> owner_pid(std::string_view rest) {
  const auto dot = rest.find('.');
  // At most nine digits are accepted, so the value can't overflow: "4711.{uuid}" gives 4711, ten
  // digits give none.
  if (dot == std::string_view::npos || dot == 0 || dot > 9) return std::nullopt;
  long long pid = 0;
  for (const char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool process_runs(long long pid) {
  if (pid == static_cast<long long>(::getpid())) return true;
  // Signal 0 only tests for existence, and EPERM means the process exists under another user. The
  // pid > 0 guard matters because kill treats 0 and negatives as process groups.
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

bool left_behind(const fs::directory_entry& entry, std::string_view rest) {
  if (const auto pid = owner_pid(rest)) return !process_runs(*pid);
  std::error_code ec;
  const auto changed = entry.last_write_time(ec);
  // An unreadable time keeps the file.
  return !ec && fs::file_time_type::clock::now() - changed > kUnownedTemporaryAge;
}

}  // namespace

std::string copy_temporary_name() {
  return std::string(kPrefix) + std::to_string(::getpid()) + "." +
         boost::uuids::to_string(boost::uuids::random_generator()());
}

std::size_t remove_left_copy_temporaries(const fs::path& root) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    std::error_code type_ec;
    // The link test comes first because is_regular_file follows links.
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    if (!left_behind(*it, std::string_view(name).substr(kPrefix.size()))) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace larkspan::sessions::sync
