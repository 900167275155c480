#include "base/config/set_aside.hpp"

#include <date/date.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/support/unique_fd.hpp"

namespace larkspan::config {

namespace fs = std::filesystem;

namespace {

// A damaged state file is small; one beyond this is not copied whole.
constexpr std::uint64_t kMaxCopyBytes = 64 * 1024 * 1024;
// Names tried when the time's name is taken (two damages in the same microsecond).
constexpr int kNameAttempts = 100;

std::error_code aside_error(int value) { return {value, std::generic_category()}; }

// The name for attempt `n`: the time's name, then "-2", "-3", ...
fs::path aside_candidate(const fs::path& first, int n) {
  return n == 0 ? first : path_with_suffix(first, "-" + std::to_string(n + 1));
}

bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A copy of `bytes` kept beside `path` before, when there is one.
std::optional<fs::path> existing_copy(const fs::path& path, std::string_view bytes, std::string_view word) {
  const std::string prefix = path.filename().string() + std::string(word);
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec) || it->file_size(type_ec) != bytes.size()) {
      continue;
    }
    auto kept = files::read_file(it->path(), bytes.size(), files::Links::RefuseLast);
    if (kept && *kept == bytes) return it->path();
  }
  return std::nullopt;
}

}  // namespace

fs::path damaged_file_aside_path(const fs::path& path, std::string_view word) {
  const auto now = date::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  return path_with_suffix(path, std::string(word) + date::format("%Y%m%dT%H%M%SZ", now));
}

fs::path set_aside_damaged_file(const fs::path& path, std::error_code& error, std::string_view word) {
  error.clear();
  // The damaged file keeps no wider mode than the program's own files once aside. A link or
  // anything else that is no regular file is moved as it is.
  if (auto file = files::open_for_reading(path, UINT64_MAX, files::Links::RefuseLast)) {
    (void)::fchmod(file->fd.get(), S_IRUSR | S_IWUSR);
  }
  const fs::path first = damaged_file_aside_path(path, word);
  for (int n = 0; n < kNameAttempts; ++n) {
    const fs::path aside = aside_candidate(first, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) {
      error = aside_error(errno);
      return aside;
    }
  }
  error = aside_error(EEXIST);
  return first;
}

fs::path copy_damaged_file_aside(const fs::path& path, const fs::path& source, std::error_code& error,
                                 std::string_view word) {
  error.clear();
  auto bytes = files::read_file(source, kMaxCopyBytes);
  if (!bytes) {
    error = bytes.error().code ? bytes.error().code : aside_error(EIO);
    if (bytes.error().fault == files::ReadFault::TooLarge) error = aside_error(EFBIG);
    if (bytes.error().fault == files::ReadFault::NotRegular) error = aside_error(EINVAL);
    return {};
  }
  return copy_damaged_bytes_aside(path, *bytes, error, word);
}

fs::path copy_damaged_bytes_aside(const fs::path& path, std::string_view bytes, std::error_code& error,
                                  std::string_view word) {
  error.clear();
  if (auto kept = existing_copy(path, bytes, word)) return *kept;
  const fs::path first = damaged_file_aside_path(path, word);
  for (int n = 0; n < kNameAttempts; ++n) {
    const fs::path aside = aside_candidate(first, n);
    UniqueFd out(
        ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!out) {
      if (errno == EEXIST) continue;
      error = aside_error(errno);
      return aside;
    }
    // Owner-only whatever the umask let through.
    if (::fchmod(out.get(), S_IRUSR | S_IWUSR) != 0 || !write_whole(out.get(), bytes) ||
        ::fsync(out.get()) != 0) {
      error = aside_error(errno != 0 ? errno : EIO);
      out.reset();
      ::unlink(aside.c_str());
    }
    return aside;
  }
  error = aside_error(EEXIST);
  return first;
}

}  // namespace larkspan::config
