#include "platform/shell_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/config/paths.hpp"
#include "base/support/text.hpp"

namespace larkspan::platform {
namespace {

bool test_home_set() {
  for (const char* name : {"LARKSPAN_TEST_HOME", "FENNICK_TEST_HOME"}) {
    if (const char* v = std::getenv(name); v != nullptr && !text::trim(v).empty()) return true;
  }
  return false;
}

}  // namespace

std::filesystem::path shell_config_dir() {
  if (!test_home_set()) {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
      return std::filesystem::path(xdg) / "lk-dev";
    }
  }
  return config::get_home_dir() / ".config" / "lk-dev";
}

AppResult<void> prepare_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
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
