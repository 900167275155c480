#include "platform/shell_dirs.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "platform/user_config_dir.hpp"

namespace larkspan::platform {

std::filesystem::path shell_config_dir() { return user_config_dir() / "lk-dev"; }

AppResult<void> prepare_private_dir(const std::filesystem::path& dir) {
  // The configuration folder above it, when missing, is made owner-only as the base directory
  // rules ask; a failure shows at the shell's own folder below.
  if (dir.has_parent_path()) (void)config::ensure_dir(dir.parent_path());
  // The shell's own folder: a link in its place is refused, and it and its target stay as they are.
  if (auto real = files::require_real_folder(dir); !real) return real;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(error::io_at(dir, std::error_code(errno, std::generic_category())));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail(error::io_at(dir, std::error_code(errno, std::generic_category())));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(AppError::config(fmt::format("{} is not a folder", error::path_text(dir))));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(AppError::config(fmt::format("{} belongs to another user", error::path_text(dir))));
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(error::io_at(dir, std::error_code(errno, std::generic_category())));
  }
  return {};
}

}  // namespace larkspan::platform
