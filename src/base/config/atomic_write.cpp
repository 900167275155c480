#include "base/config/atomic_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/config/private_write.hpp"
#include "base/config/process_runs.hpp"
#include "base/support/text.hpp"
#include "base/support/unique_fd.hpp"

namespace larkspan::config {
namespace {

namespace fs = std::filesystem;

// TEMP_FILE_COUNTER: makes the temporary names of concurrent writes in one process distinct.
std::atomic<std::uint64_t> g_temp_file_counter{0};

constexpr int kTempNameAttempts = 16;
constexpr int kReplaceAttempts = 3;

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

std::string u128_decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

unsigned __int128 nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
}

// Writes every byte; the errno of the failure, or 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Flushes the folder entry of a finished rename to the disk. File systems that cannot
// sync a folder answer EINVAL; that is not a failure of the write.
int sync_folder(const fs::path& folder) {
  if (const auto& hook = detail::folder_sync_hook()) return hook(folder);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  UniqueFd guard(fd);
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) return errno;
  return 0;
}

// The target as the writer uses it: trailing separators removed ("a/b/" names "b").
fs::path trim_trailing_separators(const fs::path& given) {
  std::string text = given.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

// The folder the temporary file goes to and the file name as text.
struct TargetParts {
  fs::path folder;
  std::string file_name;
};

AppResult<TargetParts> split_target(const fs::path& target) {
  if (target.empty() || (target.has_root_path() && target.relative_path().empty())) {
    return fail(AppError::config("无效的路径"));
  }
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail(AppError::config("无效的文件名"));
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  return TargetParts{std::move(folder), text::lossy_utf8(name.native())};
}

std::string replace_failure_context(const fs::path& temp, const fs::path& target) {
  return fmt::format("无法替换文件：{} → {}", error::path_text(temp), error::path_text(target));
}

// Permission bits of an existing regular target, when there is one.
std::optional<mode_t> existing_mode(const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

// Permission bits the new file ends with: owner-only, or for a file saved where the user
// chose, the existing target's or the umask's.
mode_t final_mode(const fs::path& target, FileAccess access) {
  if (access == FileAccess::OwnerOnly) return S_IRUSR | S_IWUSR;
  if (auto mode = existing_mode(target)) return *mode;
  return detail::usual_new_file_mode();
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace detail {

std::string temp_file_name(std::string_view file_name, std::uint64_t pid, unsigned __int128 nanos,
                           std::uint64_t counter) {
  return fmt::format("{}.tmp.{}.{}.{}", file_name, pid, u128_decimal(nanos), counter);
}

std::uint64_t peek_temp_file_counter() { return g_temp_file_counter.load(); }

std::function<void(const fs::path&)>& content_written_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

void set_content_written_hook(std::function<void(const fs::path&)> hook) {
  content_written_hook() = std::move(hook);
}

std::function<int(const fs::path&)>& folder_sync_hook() {
  static std::function<int(const fs::path&)> hook;
  return hook;
}

void set_folder_sync_hook(std::function<int(const fs::path&)> hook) { folder_sync_hook() = std::move(hook); }

mode_t usual_new_file_mode() {
  // The umask read without changing it (umask() would race with other threads' creations).
  mode_t mask = 022;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(status);
  }
  return 0666 & ~mask;
}

AppResult<void> write_file_atomic_at(const fs::path& given, std::string_view bytes, unsigned __int128 nanos,
                                     FileAccess access) {
  const fs::path target = trim_trailing_separators(given);
  // Parent folders, made with the file's own access.
  if (target.has_parent_path() && target.parent_path() != target) {
    if (auto made = ensure_dir(target.parent_path(), access); !made) return made;
  }
  // Folder and file name.
  auto parts = split_target(target);
  if (!parts) return fail(std::move(parts.error()));

  // A fresh temporary file next to the target.
  const auto pid = static_cast<std::uint64_t>(::getpid());
  fs::path temp;
  UniqueFd file;
  int last_errno = 0;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::uint64_t counter = g_temp_file_counter.fetch_add(1);
    temp = parts->folder / temp_file_name(parts->file_name, pid, nanos, counter);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file.reset(fd);
      break;
    }
    last_errno = errno;
    if (last_errno != EEXIST) return fail(error::io_at(target, errno_code(last_errno)));
  }
  if (!file.valid()) return fail(error::io_at(target, errno_code(last_errno)));

  // Content, its final permissions once complete, flushed to the disk.
  int err = ::fchmod(file.get(), S_IRUSR | S_IWUSR) == 0 ? 0 : errno;  // whatever the umask let through
  if (err == 0) err = write_all(file.get(), bytes);
  if (err == 0 && detail::content_written_hook()) detail::content_written_hook()(temp);
  if (err == 0 && ::fchmod(file.get(), final_mode(target, access)) != 0) err = errno;
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (err == 0) err = file.close();
  if (err != 0) {
    file.reset();
    ::unlink(temp.c_str());
    // The temporary file is gone: the failure is the target's (a full disk, say).
    return fail(error::io_at(target, errno_code(err)));
  }

  // Replace the target. A refusal that may be momentary is retried after a short sleep.
  for (int attempt = 1; attempt <= kReplaceAttempts; ++attempt) {
    if (::rename(temp.c_str(), target.c_str()) == 0) {
      // The new content is in place and every reader sees it: the write has happened. A folder
      // that cannot be flushed only leaves the rename less sure to outlive a power cut, so it is
      // told in the log, never answered as a failure the caller would act on (keeping its old
      // record while the file holds the new one).
      if (const int sync_err = sync_folder(parts->folder); sync_err != 0) {
        spdlog::warn("写入后无法将文件夹同步到磁盘（新内容已就位）: {}: {}", error::path_text(parts->folder),
                     error::os_message(errno_code(sync_err)));
      }
      return ok();
    }
    last_errno = errno;
    const bool momentary = last_errno == EACCES || last_errno == EBUSY;
    if (!momentary || attempt == kReplaceAttempts) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }

  // The old target is untouched; the temporary file goes.
  ::unlink(temp.c_str());
  return fail(
      AppError::io_context(replace_failure_context(temp, target), error::os_message(errno_code(last_errno))));
}

}  // namespace detail

AppResult<void> write_file_atomic(const fs::path& target, std::string_view bytes, FileAccess access) {
  return detail::write_file_atomic_at(target, bytes, nanos_since_epoch(), access);
}

bool is_temp_file_name(std::string_view file_name) {
  // "{file}.tmp.{pid}.{nanos}.{counter}": three runs of digits after the last ".tmp.".
  const auto marker = file_name.rfind(".tmp.");
  if (marker == std::string_view::npos || marker == 0) return false;
  std::string_view rest = file_name.substr(marker + 5);
  for (int part = 0; part < 3; ++part) {
    const auto dot = rest.find('.');
    const std::string_view digits = part < 2 ? rest.substr(0, dot) : rest;
    if (!all_digits(digits)) return false;
    if (part < 2) {
      if (dot == std::string_view::npos) return false;
      rest.remove_prefix(dot + 1);
    }
  }
  return true;
}

namespace {

// The pid in a temporary file's name ("{file}.tmp.{pid}.{nanos}.{counter}").
std::optional<long long> temp_file_pid(std::string_view file_name) {
  std::string_view rest = file_name.substr(file_name.rfind(".tmp.") + 5);
  rest = rest.substr(0, rest.find('.'));
  if (rest.size() > 9) return std::nullopt;  // no pid this long: a name that only looks like one
  return std::stoll(std::string(rest));
}

// The time in a temporary file's name; none when it is past what 128 bits hold.
std::optional<unsigned __int128> temp_file_nanos(std::string_view file_name) {
  std::string_view rest = file_name.substr(file_name.rfind(".tmp.") + 5);
  rest = rest.substr(rest.find('.') + 1);
  rest = rest.substr(0, rest.find('.'));
  if (rest.size() > 38) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : rest) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

// When this process was loaded: a temporary of its pid written before then is an earlier
// process's, one that had the same pid (as the first processes of a container that starts again).
const unsigned __int128 g_process_loaded_at = nanos_since_epoch();

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& folder, int depth, TempWriters writers) {
  const auto own_pid = static_cast<long long>(::getpid());
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (it->is_symlink(status_ec)) continue;  // never followed, never removed
    if (depth > 0 && it->is_directory(status_ec)) {
      removed += remove_stale_temp_files(it->path(), depth - 1, writers);
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!is_temp_file_name(name) || !it->is_regular_file(status_ec)) continue;
    const auto pid = temp_file_pid(name);
    if (pid && *pid == own_pid) {
      const auto written = temp_file_nanos(name);
      if (writers == TempWriters::Running || !written || *written >= g_process_loaded_at) continue;
    } else if (pid && writers == TempWriters::Running && process_runs(*pid)) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

AppResult<void> write_file_atomic_follow_links(const fs::path& path, std::string_view bytes,
                                               FileAccess access) {
  auto end = follow_link_chain(path);
  if (!end) return fail(std::move(end.error()));
  return write_file_atomic(end->path, bytes, access);
}

AppResult<void> write_private_file_atomic(const fs::path& target, std::string_view bytes) {
  return write_file_atomic(target, bytes, FileAccess::OwnerOnly);
}

}  // namespace larkspan::config
