#include "base/config/private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/config/files.hpp"

namespace larkspan::config {
namespace {

namespace fs = std::filesystem;

std::unexpected<AppError> refuse(std::string_view failure_text) {
  return fail(AppError::msg(std::string(failure_text)));
}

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

  // The one bounded open: a link swapped in since the check is refused, a swapped-in pipe
  // never blocks, and the bytes stop one past the cap.
  auto file = files::open_for_reading(path, max_bytes, files::Links::RefuseLast);
  if (!file) return refuse(failure_text);
  auto read = files::read_rest(file->fd.get(), path, max_bytes);
  if (!read) return refuse(failure_text);
  std::string bytes = std::move(*read);
  struct stat by_handle {};

  // The file must not have changed while it was read.
  if (::fstat(file->fd.get(), &by_handle) != 0 || ::lstat(path.c_str(), &by_path) != 0)
    return refuse(failure_text);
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
