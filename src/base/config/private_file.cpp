#include "base/config/private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace larkspan::config {
namespace {

namespace fs = std::filesystem;

std::unexpected<AppError> refuse(std::string_view failure_text) {
  return fail(AppError::msg(std::string(failure_text)));
}

// Closes the descriptor on every way out.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

AppResult<void> check_no_linked_ancestors(const fs::path& path, std::string_view failure_text) {
  fs::path ancestor = path;
  while (ancestor.has_parent_path() && ancestor.parent_path() != ancestor) {
    ancestor = ancestor.parent_path();
    struct stat st {};
    if (::lstat(ancestor.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return refuse(failure_text);
    }
    if (!S_ISDIR(st.st_mode)) return refuse(failure_text);  // also refuses a link (lstat)
  }
  return {};
}

AppResult<void> check_private_metadata(const struct stat& metadata, std::uint64_t max_bytes,
                                       std::string_view failure_text) {
  // Only regular files: a link or folder is refused, and so is a pipe or device,
  // which could block the reader or never end.
  if (!S_ISREG(metadata.st_mode)) return refuse(failure_text);
  if (static_cast<std::uint64_t>(metadata.st_size) > max_bytes) return refuse(failure_text);
  return {};
}

AppResult<void> check_optional_private_file(const fs::path& path, std::uint64_t max_bytes,
                                            std::string_view failure_text) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return refuse(failure_text);
  }
  return check_private_metadata(st, max_bytes, failure_text);
}

AppResult<std::optional<std::string>> read_private_file(const fs::path& path, std::uint64_t max_bytes,
                                                        std::string_view failure_text) {
  if (auto ancestors = check_no_linked_ancestors(path, failure_text); !ancestors) {
    return fail(std::move(ancestors.error()));
  }
  struct stat by_path {};
  if (::lstat(path.c_str(), &by_path) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return refuse(failure_text);
  }
  if (!check_private_metadata(by_path, max_bytes, failure_text)) return refuse(failure_text);

  // O_NOFOLLOW refuses a link swapped in since the check; O_NONBLOCK keeps a swapped-in
  // pipe from blocking the open.
  FdGuard file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return refuse(failure_text);
  struct stat by_handle {};
  if (::fstat(file.fd, &by_handle) != 0) return refuse(failure_text);
  if (!check_private_metadata(by_handle, max_bytes, failure_text)) return refuse(failure_text);

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, by_handle.st_size)));
  const std::uint64_t limit = max_bytes + 1;  // one byte more shows a file that grew
  char buffer[8192];
  while (bytes.size() < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - bytes.size()));
    const ssize_t n = ::read(file.fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(failure_text);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > max_bytes) return refuse(failure_text);

  // The file must not have changed while it was read.
  if (::fstat(file.fd, &by_handle) != 0 || ::lstat(path.c_str(), &by_path) != 0) return refuse(failure_text);
  if (!check_private_metadata(by_handle, max_bytes, failure_text) ||
      !check_private_metadata(by_path, max_bytes, failure_text)) {
    return refuse(failure_text);
  }
  if (bytes.size() != static_cast<std::uint64_t>(by_handle.st_size) ||
      bytes.size() != static_cast<std::uint64_t>(by_path.st_size)) {
    return refuse(failure_text);
  }
  return std::optional<std::string>{std::move(bytes)};
}

}  // namespace larkspan::config
