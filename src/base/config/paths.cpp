#include "base/config/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "base/config/data_dir_check.hpp"
#include "base/support/text.hpp"
#include "base/support/unique_fd.hpp"

namespace larkspan::config {
namespace {

namespace fs = std::filesystem;

// APP_CONFIG_DIR_OVERRIDE: written by start-up, read by every data-folder lookup.
struct OverrideSlot {
  std::shared_mutex lock;
  std::optional<fs::path> dir;
};

OverrideSlot& override_slot() {
  static OverrideSlot slot;
  return slot;
}

// Bumped by every change of what decides the data folder (see data_dir_epoch).
std::atomic<std::uint64_t> g_data_dir_epoch{1};

std::optional<std::string_view> test_home_from(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view raw(value);
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

/// The path without trailing separators ("a/b/" names "b"); "/" stays.
fs::path without_trailing_separators(const fs::path& given) {
  std::string text = given.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

/// The text the home folder is read from (a test home, else $HOME), without a copy; none
/// when only the user database knows it.
std::optional<std::string_view> home_text() {
  for (const char* name : {"LARKSPAN_TEST_HOME", "FENNICK_TEST_HOME"}) {
    if (auto home = test_home_from(name)) return home;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string_view(home);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> get_profile_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

fs::path get_home_dir() {
  if (auto home = home_text()) return fs::path(std::string(*home));
  if (auto profile = get_profile_dir()) return *profile;
  spdlog::warn("无法获取用户主目录，回退到当前目录");
  return fs::path(".");
}

void set_app_config_dir_override(std::optional<fs::path> dir) {
  auto& slot = override_slot();
  std::unique_lock guard(slot.lock);
  slot.dir = std::move(dir);
  g_data_dir_epoch.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<fs::path> get_app_config_dir_override() {
  auto& slot = override_slot();
  std::shared_lock guard(slot.lock);
  return slot.dir;
}

fs::path get_app_config_dir() {
  if (auto dir = get_app_config_dir_override()) return *dir;
  return get_home_dir() / kDataDirName;
}

bool is_app_config_dir(const fs::path& dir) {
  {
    auto& slot = override_slot();
    std::shared_lock guard(slot.lock);
    if (slot.dir) return slot.dir->native() == dir.native();
  }
  const auto home = home_text();
  if (!home) return get_app_config_dir().native() == dir.native();
  // `home / kDataDirName`: one separator between the two unless the home text ends with one.
  std::string_view rest = dir.native();
  if (!rest.starts_with(*home)) return false;
  rest.remove_prefix(home->size());
  if (!home->ends_with('/')) {
    if (!rest.starts_with('/')) return false;
    rest.remove_prefix(1);
  }
  return rest == kDataDirName;
}

std::uint64_t data_dir_epoch() { return g_data_dir_epoch.load(std::memory_order_acquire); }

void note_home_variables_changed() { g_data_dir_epoch.fetch_add(1, std::memory_order_acq_rel); }

fs::path get_app_config_path() { return get_app_config_dir() / "config.json"; }

fs::path get_database_path() { return get_app_config_dir() / "lk-dev.db"; }

AppResult<void> ensure_dir(const fs::path& dir, FileAccess access) {
  const auto os_error = [&dir](int value) {
    return fail(error::io_at(dir, std::error_code(value, std::generic_category())));
  };
  // The folders to make, deepest first: the path up to the first one that exists.
  std::vector<fs::path> missing;
  for (fs::path current = without_trailing_separators(dir); !current.empty();) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return os_error(errno);
    missing.push_back(current);
    fs::path parent = current.parent_path();
    if (parent == current) break;
    current = std::move(parent);
  }
  const bool owner_only = access == FileAccess::OwnerOnly;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), owner_only ? S_IRWXU : 0777) != 0) {
      const int made_error = errno;
      struct stat st {};
      // Made meanwhile by another writer: it stays as that writer made it.
      if (made_error == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return os_error(made_error);
    }
    // The umask may have taken the owner's own bits too: the folder ends exactly 0700.
    if (owner_only) {
      UniqueFd made(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made || ::fchmod(made.get(), S_IRWXU) != 0) return os_error(errno);
    }
  }
  return ok();
}

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  // The suffix belongs to the last component, so trailing separators go first.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text + std::string(suffix));
}

AppResult<void> restrict_file_access(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ok();
  if (S_ISREG(st.st_mode)) {
    ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
  } else if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), S_IRWXU);
  }
  return ok();
}

}  // namespace larkspan::config
