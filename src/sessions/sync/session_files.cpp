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
#include <fstream>
#include <system_error>

#include "base/support/clock_text.hpp"
#include "base/support/text.hpp"
#include "base/support/unique_fd.hpp"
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

std::string error_text(const std::error_code& ec) { return ec.message(); }

void scan_into(const fs::path& folder, const std::optional<fs::path>& skip, int depth, SessionFileList& out) {
  if (depth > kScanDepthLimit) return;
  if (skip && canonicalize_lenient(folder) == *skip) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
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

AppResult<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(AppError::msg(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(AppError::msg(fmt::format("{}: read failed", path.string())));
  return bytes;
}

/// Appends the missing tail while the destination still has the length that was read.
/// True when the tail was written; false when the file changed meanwhile.
AppResult<bool> append_tail(const fs::path& destination, std::size_t known_length, std::string_view tail) {
  UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return fail(AppError::msg(std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(AppError::msg(std::strerror(errno)));
  if (static_cast<std::uint64_t>(info.st_size) != known_length) return false;
  while (!tail.empty()) {
    const auto n = ::write(fd.get(), tail.data(), tail.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::msg(std::strerror(errno)));
    tail.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail(AppError::msg(std::strerror(errno)));
  return true;
}

void count(CopyDirection direction, CodexSessionSyncReport& report) {
  if (direction == CopyDirection::Push) {
    ++report.pushed;
  } else {
    ++report.installed;
  }
}

/// One file's copy; an error text on failure.
AppResult<void> copy_one(const fs::path& source, const fs::path& destination, CopyDirection direction,
                         CodexSessionSyncReport& report) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return {};
  const auto source_size = fs::file_size(source, ec);
  if (ec) return fail(AppError::msg(error_text(ec)));

  const auto destination_status = fs::symlink_status(destination, ec);
  if (fs::is_regular_file(destination_status)) {
    const auto destination_size = fs::file_size(destination, ec);
    if (ec) return fail(AppError::msg(error_text(ec)));
    if (destination_size >= source_size) return {};
    auto source_bytes = read_all(source);
    if (!source_bytes) return fail(std::move(source_bytes.error()));
    auto destination_bytes = read_all(destination);
    if (!destination_bytes) return fail(std::move(destination_bytes.error()));
    if (destination_bytes->size() >= source_bytes->size()) return {};
    if (source_bytes->starts_with(*destination_bytes)) {
      if (direction == CopyDirection::Install) {
        const std::string_view tail = std::string_view(*source_bytes).substr(destination_bytes->size());
        auto appended = append_tail(destination, destination_bytes->size(), tail);
        if (!appended) return fail(std::move(appended.error()));
        if (*appended) ++report.installed;
        return {};
      }
      if (auto copied = atomic_copy(source, destination); !copied) return copied;
      ++report.pushed;
      return {};
    }
    auto moved = conflict_copy_name(destination);
    if (!moved) return fail(std::move(moved.error()));
    if (auto copied = atomic_copy(source, destination); !copied) return copied;
    ++report.conflicts_preserved;
    count(direction, report);
    return {};
  }

  const auto name = destination.filename();
  const auto parent = destination.parent_path();
  if (!name.empty() && !parent.empty()) {
    const auto placeholder = parent / ("." + name.string() + ".icloud");
    if (fs::exists(fs::symlink_status(placeholder, ec))) {
      ++report.download_requests;
      return {};
    }
  }
  if (auto copied = atomic_copy(source, destination); !copied) return copied;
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
  const auto parent = destination.parent_path();
  if (parent.empty()) return fail(AppError::msg("目标路径没有父文件夹"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(AppError::msg(error_text(ec)));
  const auto temporary = parent / (".codexsync-tmp-" + new_uuid());
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(AppError::msg(error_text(ec)));
  }
  fs::rename(temporary, destination, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(destination, ignored);
    fs::rename(temporary, destination, ec);
    if (ec) {
      fs::remove(temporary, ignored);
      return fail(AppError::msg(error_text(ec)));
    }
  }
  return {};
}

AppResult<fs::path> conflict_copy_name(const fs::path& destination) {
  const std::string stamp = clock_text::format_local(std::chrono::system_clock::now(), "%Y%m%dT%H%M%S");
  const std::string stem = text::lossy_utf8(destination.stem().native());
  for (;;) {
    const auto candidate =
        destination.parent_path() / fmt::format("{}.conflict-{}-{}.jsonl", stem, stamp, hex_uuid());
    // A move that never replaces an existing file.
    if (::renameat2(AT_FDCWD, destination.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return candidate;
    }
    if (errno == EEXIST) continue;
    return fail(AppError::msg(std::strerror(errno)));
  }
}

void copy_session_file(const fs::path& source, const fs::path& destination, CopyDirection direction,
                       const std::string& label, CodexSessionSyncReport& report) {
  if (auto done = copy_one(source, destination, direction, report); !done) {
    report.errors.push_back(fmt::format("同步 {} 失败。\n{}", label, done.error().display()));
  }
}

}  // namespace larkspan::sessions::sync
