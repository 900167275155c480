// The bounded text reader every files check uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/support/text.hpp"
#include "base/support/unique_fd.hpp"
#include "doctor/files_scan.hpp"

namespace larkspan::doctor::files {

namespace fs = std::filesystem;

std::optional<std::string> read_checked_text(const fs::path& path, std::string_view category,
                                             DoctorReport& report) {
  const auto warn = [&](std::string_view code) {
    report.add_check(category, "warning", code, path.string());
    return std::nullopt;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return warn("unreadable");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) {
      if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
      return warn("unreadable");  // a link that leads nowhere
    }
    return warn("unreadable");
  }
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return warn("unreadable");
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= kMaxFileBytes) {
    const std::size_t want = std::min<std::size_t>(sizeof buffer, kMaxFileBytes + 1 - bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return warn("unreadable");
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kMaxFileBytes) return warn("fileLimit");
  if (!text::is_valid_utf8(bytes)) return warn("unreadable");
  return bytes;
}

}  // namespace larkspan::doctor::files
