#include "base/config/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/config/paths.hpp"

namespace larkspan::files {
namespace {

namespace fs = std::filesystem;

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kReadPiece = 65536;

std::unexpected<ReadError> refuse(ReadFault fault, const fs::path& path, std::uint64_t cap = 0,
                                  std::error_code code = {}) {
  return std::unexpected(ReadError{fault, path, code, cap});
}

// The fault an open's errno stands for; `no_follow` says a link there was refused.
std::unexpected<ReadError> open_failure(int error, const fs::path& path, bool no_follow) {
  switch (error) {
    case ENOENT:
      return refuse(ReadFault::Missing, path);
    case ELOOP:
      return no_follow ? refuse(ReadFault::Linked, path)
                       : refuse(ReadFault::Io, path, 0, {error, std::generic_category()});
    case ENXIO:  // a socket, or a pipe opened for writing with no reader
    case EISDIR:
      return refuse(ReadFault::NotRegular, path);
    default:
      return refuse(ReadFault::Io, path, 0, {error, std::generic_category()});
  }
}

// The components of `path` below `root` when `path` lies lexically inside it (none when it
// does not, an empty list for `root` itself).
std::optional<std::vector<fs::path>> components_below(const fs::path& root, const fs::path& path) {
  const fs::path base = fs::absolute(root).lexically_normal();
  const fs::path full = fs::absolute(path).lexically_normal();
  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    if (b->empty()) continue;  // the trailing empty name of "dir/"
    if (f == full.end() || *f != *b) return std::nullopt;
  }
  std::vector<fs::path> below;
  for (; f != full.end(); ++f) {
    if (f->empty() || *f == ".") continue;
    if (*f == "..") return std::nullopt;
    below.push_back(*f);
  }
  return below;
}

// The folder holding the last component of `path`, every folder from `root` down opened
// without following a link, and that last component's name.
struct Parent {
  UniqueFd folder;
  fs::path name;
};

ReadResult<Parent> open_parent_below(const fs::path& root, const fs::path& path, bool create_folders,
                                     bool follow_root = false) {
  auto below = components_below(root, path);
  if (!below || below->empty()) return refuse(ReadFault::NotRegular, path);
  const fs::path base = fs::absolute(root).lexically_normal();
  const int root_flags = follow_root ? (kFolderFlags & ~O_NOFOLLOW) : kFolderFlags;
  UniqueFd folder(::open(base.c_str(), root_flags));
  if (!folder) {
    if (errno == ENOENT && create_folders && ::mkdir(base.c_str(), 0700) == 0) {
      folder.reset(::open(base.c_str(), root_flags));
    }
    if (!folder) {
      const int error = errno;
      struct stat st {};
      if ((error == ENOTDIR || error == ELOOP) && ::lstat(base.c_str(), &st) == 0) {
        return refuse(S_ISLNK(st.st_mode) ? ReadFault::Linked : ReadFault::NotRegular, base);
      }
      return open_failure(error, base, true);
    }
  }
  fs::path walked = base;
  for (std::size_t i = 0; i + 1 < below->size(); ++i) {
    const fs::path& part = (*below)[i];
    walked /= part;
    int next = ::openat(folder.get(), part.c_str(), kFolderFlags);
    if (next < 0 && errno == ENOENT && create_folders && ::mkdirat(folder.get(), part.c_str(), 0700) == 0) {
      next = ::openat(folder.get(), part.c_str(), kFolderFlags);
    }
    if (next < 0) {
      const int error = errno;
      struct stat st {};
      if ((error == ENOTDIR || error == ELOOP) &&
          ::fstatat(folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return refuse(ReadFault::Linked, walked);
      }
      return open_failure(error == ENOTDIR ? ENOENT : error, walked, true);
    }
    folder.reset(next);
  }
  return Parent{std::move(folder), below->back()};
}

}  // namespace

ReadResult<UniqueFd> open_folder_below(const fs::path& root, const fs::path& folder, bool create) {
  // The parent walk stops above the last component: give it one more to walk through.
  auto parent = open_parent_below(root, folder / "x", create);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return std::move(parent->folder);
}

namespace {

ReadResult<OpenFile> checked(UniqueFd fd, const fs::path& path, std::uint64_t cap) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(ReadFault::Io, path, 0, {errno, std::generic_category()});
  if (!S_ISREG(st.st_mode)) return refuse(ReadFault::NotRegular, path);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap) return refuse(ReadFault::TooLarge, path, cap);
  const auto nanos = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return OpenFile{std::move(fd), size, {st.st_dev, st.st_ino, size, nanos(st.st_mtim), nanos(st.st_ctim)}};
}

}  // namespace

namespace {

// " (the symbolic link {link} leads there)", or nothing for a file not reached through a link.
std::string link_note(const fs::path& link) {
  if (link.empty()) return {};
  return fmt::format(" (the symbolic link {} leads there)", error::path_text(link));
}

}  // namespace

std::string ReadError::reason() const {
  const ReadError& e = *this;
  switch (e.fault) {
    case ReadFault::Missing:
      return "file not found";
    case ReadFault::NotRegular:
      return "not a regular file";
    case ReadFault::Linked:
      return "a symbolic link is not followed here";
    case ReadFault::TooLarge:
      return fmt::format("file too large (more than {} bytes)", e.cap);
    case ReadFault::Io:
      break;
  }
  return e.code.message();
}

std::string ReadError::message() const {
  const std::string through = link_note(reached_through);
  if (fault == ReadFault::TooLarge)
    return fmt::format("file too large: {} (more than {} bytes){}", error::path_text(path), cap, through);
  return fmt::format("{}: {}{}", reason(), error::path_text(path), through);
}

AppError ReadError::app_error() const {
  const std::string through = link_note(reached_through);
  if (fault == ReadFault::Missing || fault == ReadFault::Io) {
    const std::error_code system =
        fault == ReadFault::Missing ? std::error_code(ENOENT, std::generic_category()) : code;
    return error::io_at(path, error::os_message(system) + through);
  }
  return error::io_at(path, reason() + through);
}

namespace {

// The data folder as the root of the own-folder walk. The default `~/.lk-dev` must itself be
// a real folder (start-up refuses a link there); a configured folder may be reached through
// a link the user made on purpose.
bool follow_data_folder() { return config::get_app_config_dir_override().has_value(); }

}  // namespace

bool in_own_folder(const fs::path& path) {
  return components_below(config::get_app_config_dir(), path).has_value();
}

ReadResult<OpenFile> open_below(const fs::path& root, const fs::path& path, std::uint64_t cap) {
  auto parent = open_parent_below(root, path, false);
  if (!parent) return std::unexpected(std::move(parent.error()));
  UniqueFd fd(::openat(parent->folder.get(), parent->name.c_str(), kReadFlags | O_NOFOLLOW));
  if (!fd) return open_failure(errno, path, true);
  return checked(std::move(fd), path, cap);
}

ReadResult<OpenFile> open_for_reading(const fs::path& path, std::uint64_t cap, Links links) {
  if (links == Links::OwnFolders && in_own_folder(path)) {
    auto parent = open_parent_below(config::get_app_config_dir(), path, false, follow_data_folder());
    if (!parent) return std::unexpected(std::move(parent.error()));
    UniqueFd fd(::openat(parent->folder.get(), parent->name.c_str(), kReadFlags | O_NOFOLLOW));
    if (!fd) return open_failure(errno, path, true);
    return checked(std::move(fd), path, cap);
  }
  const bool no_follow = links == Links::RefuseLast;
  UniqueFd fd(::open(path.c_str(), kReadFlags | (no_follow ? O_NOFOLLOW : 0)));
  if (!fd) return open_failure(errno, path, no_follow);
  return checked(std::move(fd), path, cap);
}

namespace {

// Up to `max_bytes` from the descriptor's position.
ReadResult<std::string> read_up_to(int fd, const fs::path& path, std::uint64_t max_bytes) {
  std::string bytes;
  // A regular file's bytes go into one allocation of its size: grown piece by piece, a file of
  // megabytes took up to twice its size, and its old copy beside that while it grew.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && st.st_size > at)
      bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size - at, max_bytes)));
  }
  char buffer[kReadPiece];
  while (bytes.size() < max_bytes) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, max_bytes - bytes.size()));
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(ReadFault::Io, path, 0, {errno, std::generic_category()});
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

ReadResult<std::string> read_rest(int fd, const fs::path& path, std::uint64_t cap) {
  auto bytes = read_up_to(fd, path, cap + 1);  // one byte more shows a file that grew
  if (bytes && bytes->size() > cap) {
    auto refused = refuse(ReadFault::TooLarge, path, cap);
    refused.error().grew_while_read = true;
    return refused;
  }
  return bytes;
}

ReadResult<std::string> read_file(const fs::path& path, std::uint64_t cap, Links links) {
  auto file = open_for_reading(path, cap, links);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_rest(file->fd.get(), path, cap);
}

ReadResult<std::string> read_file_below(const fs::path& root, const fs::path& path, std::uint64_t cap) {
  auto file = open_below(root, path, cap);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_rest(file->fd.get(), path, cap);
}

ReadResult<std::optional<std::string>> read_file_if_exists(const fs::path& path, std::uint64_t cap,
                                                           Links links) {
  auto bytes = read_file(path, cap, links);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().fault == ReadFault::Missing) return std::optional<std::string>();
  return std::unexpected(std::move(bytes.error()));
}

ReadResult<std::string> read_head(const fs::path& path, std::uint64_t max_bytes, Links links) {
  auto file = open_for_reading(path, UINT64_MAX, links);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_up_to(file->fd.get(), path, max_bytes);
}

ReadResult<std::string> read_tail(const fs::path& path, std::uint64_t max_bytes, Links links) {
  auto file = open_for_reading(path, UINT64_MAX, links);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->size > max_bytes) {
    const auto skip = static_cast<off_t>(file->size - max_bytes);
    if (::lseek(file->fd.get(), skip, SEEK_SET) < 0) {
      return refuse(ReadFault::Io, path, 0, {errno, std::generic_category()});
    }
  }
  // A file that grew since the fstat gives at most the bytes asked for.
  return read_up_to(file->fd.get(), path, max_bytes);
}

AppResult<void> require_real_folder(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return ok();
    // The user may have moved the folder elsewhere and linked it back: whatever the link leads
    // to is theirs, so nothing here removes or replaces either.
    std::error_code ec;
    const fs::path target = fs::read_symlink(root, ec);
    return fail(error::io_at(
        root, fmt::format("a symbolic link{} stands where this folder belongs; the program does not reach "
                          "its own folders through a link and has left the link and its target as they are",
                          ec ? std::string() : " to " + error::path_text(target))));
  }
  if (errno != ENOENT) return fail(error::io_at(root, std::error_code(errno, std::generic_category())));
  return config::ensure_dir(root);
}

ReadResult<UniqueFd> open_for_append(const fs::path& path) {
  constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd;
  if (in_own_folder(path)) {
    auto parent = open_parent_below(config::get_app_config_dir(), path, true, follow_data_folder());
    if (!parent) return std::unexpected(std::move(parent.error()));
    fd.reset(::openat(parent->folder.get(), parent->name.c_str(), kAppendFlags, 0600));
  } else {
    fd.reset(::open(path.c_str(), kAppendFlags, 0600));
  }
  if (!fd) return open_failure(errno, path, true);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(ReadFault::Io, path, 0, {errno, std::generic_category()});
  if (!S_ISREG(st.st_mode)) return refuse(ReadFault::NotRegular, path);
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd.get(), 0600);
  return fd;
}

LineReader::LineReader(UniqueFd fd, fs::path path, std::size_t max_line)
    : fd_(std::move(fd)), path_(std::move(path)), max_line_(max_line) {}

LineReader LineReader::over(UniqueFd fd, fs::path path, std::size_t max_line) {
  return LineReader(std::move(fd), std::move(path), max_line);
}

ReadResult<LineReader> LineReader::open(const fs::path& path, std::size_t max_line, Links links) {
  auto file = open_for_reading(path, UINT64_MAX, links);
  if (!file) return std::unexpected(std::move(file.error()));
  return LineReader(std::move(file->fd), path, max_line);
}

// Appends one piece to the buffer (dropping what was handed out already); false at the end.
ReadResult<bool> LineReader::fill() {
  if (eof_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kReadPiece);
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer_.data() + old, kReadPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      buffer_.resize(old);
      return refuse(ReadFault::Io, path_, 0, {errno, std::generic_category()});
    }
    buffer_.resize(old + static_cast<std::size_t>(n));
    consumed_ += static_cast<std::uint64_t>(n);
    if (n == 0) eof_ = true;
    return n > 0;
  }
}

ReadResult<std::optional<std::string_view>> LineReader::next() {
  bool skipping = false;
  unterminated_ = false;
  for (;;) {
    const std::size_t newline = buffer_.find('\n', start_);
    if (newline != std::string::npos) {
      const std::size_t length = newline - start_;
      if (skipping || length > max_line_) {
        ++skipped_;
        start_ = newline + 1;
        skipping = false;
        continue;
      }
      line_.assign(buffer_, start_, length);
      start_ = newline + 1;
      return std::optional<std::string_view>(line_);
    }
    // No end of line yet: a line already past the cap is dropped as it streams by.
    if (buffer_.size() - start_ > max_line_) {
      skipping = true;
      buffer_.clear();
      start_ = 0;
    }
    auto more = fill();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      if (start_ >= buffer_.size()) {
        if (skipping) ++skipped_;
        return std::optional<std::string_view>();
      }
      if (skipping) {
        ++skipped_;
        buffer_.clear();
        start_ = 0;
        return std::optional<std::string_view>();
      }
      line_.assign(buffer_, start_, buffer_.size() - start_);
      start_ = buffer_.size();
      unterminated_ = true;
      return std::optional<std::string_view>(line_);
    }
  }
}

ReadResult<std::string_view> LineReader::next_chunk(std::size_t max) {
  if (start_ >= buffer_.size()) {
    buffer_.clear();
    start_ = 0;
    auto more = fill();
    if (!more) return std::unexpected(std::move(more.error()));
  }
  const std::size_t length = std::min(max, buffer_.size() - start_);
  line_.assign(buffer_, start_, length);
  start_ += length;
  return std::string_view(line_);
}

}  // namespace larkspan::files
