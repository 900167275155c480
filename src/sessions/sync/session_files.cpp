#include "sessions/sync/session_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/runtime/exit_signal.hpp"
#include "base/support/clock_text.hpp"
#include "base/support/text.hpp"
#include "base/support/unique_fd.hpp"
#include "sessions/sync/copy_temporaries.hpp"
#include "sessions/sync/sync_paths.hpp"

namespace larkspan::sessions::sync {
namespace fs = std::filesystem;
namespace {

constexpr int kScanDepthLimit = 64;

std::string new_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

std::string hex_uuid() {
  std::string id = new_uuid();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

void scan_into(const fs::path& folder, const std::optional<fs::path>& skip, int depth, SessionFileList& out) {
  if (depth > kScanDepthLimit) return;
  if (skip && canonicalize_lenient(folder) == *skip) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || runtime::exit_begun()) return;  // a pass the exit cuts needs no more of the list
    std::error_code status_ec;
    const auto status = it->symlink_status(status_ec);
    if (status_ec) continue;
    if (fs::is_directory(status)) {
      scan_into(it->path(), skip, depth + 1, out);
      continue;
    }
    if (!fs::is_regular_file(status)) continue;  // links (and anything else) are passed over
    const std::string name = text::lossy_utf8(it->path().filename().native());
    if (name.size() < 6) continue;
    if (name.size() > 6 && name.ends_with(".icloud")) {
      if (name.find(".jsonl") != std::string::npos) out.placeholders.push_back(it->path());
      continue;
    }
    if (name.ends_with(".jsonl") && !name.starts_with(".")) out.files.push_back(it->path());
  }
}

constexpr std::size_t kCopyPiece = 65536;

AppError errno_error(int error) { return AppError::msg(std::strerror(error)); }

// The destination's folder, held open, and its name in it. Below this computer's device
// folder every component is opened without following a link; elsewhere (Codex's own
// sessions folder) links keep working as the user set them.
struct Destination {
  UniqueFd folder;
  std::string name;
};

AppResult<Destination> open_destination(const fs::path& destination,
                                        const std::optional<fs::path>& no_links_below) {
  const auto parent = destination.parent_path();
  if (parent.empty() || destination.filename().empty()) return fail(AppError::msg("目标路径没有父文件夹"));
  UniqueFd folder;
  if (no_links_below) {
    auto opened = files::open_folder_below(*no_links_below, parent, true);
    if (!opened) return fail(AppError::msg(opened.error().message()));
    folder = std::move(*opened);
  } else {
    if (auto made = config::ensure_dir(parent); !made) return fail(AppError::msg(made.error().source));
    folder.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail(errno_error(errno));
  }
  return Destination{std::move(folder), destination.filename().string()};
}

// Writes every byte; the errno of a failure, or 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

/// Whether a copy gives up once the program's exit has begun.
enum class AtExit { Stop, Finish };

// Copies `length` bytes of `source` from `offset` to `target`, one piece at a time. With
// `AtExit::Stop` it fails at the first piece after the exit began (a large file on a slow
// share would hold the exit for as long as its copy takes).
AppResult<void> copy_range(int source, std::uint64_t offset, std::uint64_t length, int target,
                           AtExit at_exit) {
  std::string piece(kCopyPiece, '\0');
  while (length > 0) {
    if (at_exit == AtExit::Stop && runtime::exit_begun())
      return fail(AppError::msg("the program is exiting"));
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length));
    const auto n = ::pread(source, piece.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno));
    if (n == 0) break;  // the source shrank: what is there is copied
    if (const int error = write_all(target, std::string_view(piece.data(), static_cast<std::size_t>(n)));
        error)
      return fail(errno_error(error));
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// True when the first `length` bytes of both files are the same; reads a piece of each at a time.
AppResult<bool> same_prefix(int a, int b, std::uint64_t length) {
  std::string left(kCopyPiece, '\0');
  std::string right(kCopyPiece, '\0');
  std::uint64_t offset = 0;
  while (offset < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, length - offset));
    const auto n = ::pread(a, left.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno));
    if (n == 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      const auto m =
          ::pread(b, right.data() + got, static_cast<std::size_t>(n) - got, static_cast<off_t>(offset + got));
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return fail(errno_error(errno));
      if (m == 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(n)) != 0) return false;
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Copies the source through a temporary file (owner-only) beside the destination, then
// renames it over the destination, all inside the destination's folder.
AppResult<void> copy_into(int source, std::uint64_t size, const Destination& to) {
  const std::string temporary = copy_temporary_name();
  UniqueFd out(::openat(to.folder.get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(errno_error(errno));
  // Cut short, the temporary file goes and the destination stays as it was.
  auto copied = copy_range(source, 0, size, out.get(), AtExit::Stop);
  if (copied && ::fsync(out.get()) != 0) copied = fail(errno_error(errno));
  if (copied && out.close() != 0) copied = fail(errno_error(errno));
  if (copied && ::renameat(to.folder.get(), temporary.c_str(), to.folder.get(), to.name.c_str()) != 0) {
    copied = fail(errno_error(errno));
  }
  if (!copied) (void)::unlinkat(to.folder.get(), temporary.c_str(), 0);
  return copied;
}

// Moves the destination aside inside its folder, never over an existing file.
AppResult<std::string> move_aside(const Destination& at) {
  const std::string stamp = clock_text::format_local(std::chrono::system_clock::now(), "%Y%m%dT%H%M%S");
  const std::string stem = text::lossy_utf8(fs::path(at.name).stem().native());
  for (;;) {
    const std::string candidate = fmt::format("{}.conflict-{}-{}.jsonl", stem, stamp, hex_uuid());
    if (::renameat2(at.folder.get(), at.name.c_str(), at.folder.get(), candidate.c_str(), RENAME_NOREPLACE) ==
        0) {
      return candidate;
    }
    if (errno == EEXIST) continue;
    return fail(errno_error(errno));
  }
}

void count(CopyDirection direction, CodexSessionSyncReport& report) {
  if (direction == CopyDirection::Push) {
    ++report.pushed;
  } else {
    ++report.installed;
  }
}

/// One file's copy; an error text on failure. Neither file is held in memory: they are
/// compared and copied a piece at a time.
AppResult<void> copy_one(const fs::path& source, const fs::path& destination, CopyDirection direction,
                         const std::optional<fs::path>& no_links_below, CodexSessionSyncReport& report) {
  auto from = files::open_for_reading(source, UINT64_MAX, files::Links::RefuseLast);
  if (!from) {
    if (from.error().fault == files::ReadFault::Missing) return {};
    return fail(AppError::msg(from.error().message()));
  }
  auto to = open_destination(destination, no_links_below);
  if (!to) return fail(std::move(to.error()));

  UniqueFd existing(
      ::openat(to->folder.get(), to->name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!existing && errno == ELOOP) {
    return fail(AppError::msg(files::ReadError{files::ReadFault::Linked, destination, {}}.message()));
  }
  struct stat info {};
  if (existing && ::fstat(existing.get(), &info) == 0 && S_ISREG(info.st_mode)) {
    const auto destination_size = static_cast<std::uint64_t>(info.st_size);
    if (destination_size >= from->size) return {};
    auto prefix = same_prefix(from->fd.get(), existing.get(), destination_size);
    if (!prefix) return fail(std::move(prefix.error()));
    if (*prefix) {
      if (direction == CopyDirection::Install) {
        // Appends the missing tail while the destination still has the length that was compared.
        UniqueFd append(
            ::openat(to->folder.get(), to->name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (!append) return fail(errno_error(errno));
        struct stat now {};
        if (::fstat(append.get(), &now) != 0) return fail(errno_error(errno));
        if (static_cast<std::uint64_t>(now.st_size) != destination_size) return {};
        // A tail appended in place is appended whole: cut short, Codex would find half a line.
        if (auto copied = copy_range(from->fd.get(), destination_size, from->size - destination_size,
                                     append.get(), AtExit::Finish);
            !copied)
          return copied;
        if (::fsync(append.get()) != 0) return fail(errno_error(errno));
        ++report.installed;
        return {};
      }
      if (auto copied = copy_into(from->fd.get(), from->size, *to); !copied) return copied;
      ++report.pushed;
      return {};
    }
    auto moved = move_aside(*to);
    if (!moved) return fail(std::move(moved.error()));
    if (auto copied = copy_into(from->fd.get(), from->size, *to); !copied) return copied;
    ++report.conflicts_preserved;
    count(direction, report);
    return {};
  }
  if (existing)
    return fail(AppError::msg(files::ReadError{files::ReadFault::NotRegular, destination, {}}.message()));

  const std::string placeholder = "." + to->name + ".icloud";
  struct stat placeholder_info {};
  if (::fstatat(to->folder.get(), placeholder.c_str(), &placeholder_info, AT_SYMLINK_NOFOLLOW) == 0) {
    ++report.download_requests;
    return {};
  }
  if (auto copied = copy_into(from->fd.get(), from->size, *to); !copied) return copied;
  count(direction, report);
  return {};
}

}  // namespace

bool is_conflict_copy(const fs::path& path) {
  return text::lossy_utf8(path.filename().native()).find(".conflict-") != std::string::npos;
}

SessionFileList scan_session_files(const fs::path& root, const std::optional<fs::path>& skip) {
  SessionFileList out;
  std::optional<fs::path> skip_canonical;
  if (skip) skip_canonical = canonicalize_lenient(*skip);
  scan_into(root, skip_canonical, 0, out);
  return out;
}

std::vector<fs::path> device_folders(const fs::path& sync_root) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator it(sync_root, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    const auto status = it->symlink_status(status_ec);
    if (status_ec || !fs::is_directory(status)) continue;
    std::string name = text::lossy_utf8(it->path().filename().native());
    if (name.starts_with(".")) continue;
    found.emplace_back(std::move(name), it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& [name, path] : found) out.push_back(std::move(path));
  return out;
}

AppResult<void> atomic_copy(const fs::path& source, const fs::path& destination) {
  auto from = files::open_for_reading(source, UINT64_MAX, files::Links::RefuseLast);
  if (!from) return fail(AppError::msg(from.error().message()));
  auto to = open_destination(destination, std::nullopt);
  if (!to) return fail(std::move(to.error()));
  return copy_into(from->fd.get(), from->size, *to);
}

AppResult<fs::path> conflict_copy_name(const fs::path& destination) {
  const auto parent = destination.parent_path();
  UniqueFd folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(errno_error(errno));
  Destination at{std::move(folder), destination.filename().string()};
  auto moved = move_aside(at);
  if (!moved) return fail(std::move(moved.error()));
  return parent / *moved;
}

void copy_session_file(const fs::path& source, const fs::path& destination, CopyDirection direction,
                       const std::string& label, CodexSessionSyncReport& report,
                       const std::optional<fs::path>& no_links_below) {
  if (auto done = copy_one(source, destination, direction, no_links_below, report); !done) {
    report.errors.push_back(fmt::format("同步 {} 失败。\n{}", label, done.error().display()));
  }
}

}  // namespace larkspan::sessions::sync
