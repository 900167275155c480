// The one way the program opens a file by path to read it: a non-blocking open, regular
// files only, at most a size the caller names, and no link followed inside the program's
// own folders; also the append open of its own logs. Every reader of a file calls it; it
// never blocks on a pipe, a device or a file that keeps growing, and never reads past a cap.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/support/app_error.hpp"
#include "base/support/unique_fd.hpp"

namespace larkspan::files {

/// Why a read was refused.
enum class ReadFault {
  Missing,     ///< no such file (or a folder on the way is missing)
  NotRegular,  ///< a folder, pipe, socket or device
  Linked,      ///< a symbolic link where the program's own folders allow none
  TooLarge,    ///< more bytes than the caller's cap
  Io,          ///< any other failure of the open or the read
};

struct ReadError {
  ReadFault fault = ReadFault::Io;
  std::filesystem::path path;
  std::error_code code;  ///< the system's error of an `Io` fault
  std::uint64_t cap = 0;
  bool grew_while_read = false;  ///< a `TooLarge` file whose size at the open was within the cap
  /// The symbolic link `path` was reached through, when it was (told after the reason).
  std::filesystem::path reached_through{};

  /// "file too large: {path} (more than {cap} bytes)", "not a regular file: {path}", ...,
  /// followed by " (the symbolic link {link} leads there)" for a file reached through a link.
  std::string message() const;
  /// The reason alone, without the path: "not a regular file", "file too large (more than
  /// {cap} bytes)", the system's error text, ...
  std::string reason() const;
  /// The same as an `Io` error at the path (its display: "{path}: {reason}").
  AppError app_error() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

/// How links on the path are treated.
enum class Links {
  /// No link inside the program's data folder (the path's components below it are opened
  /// one by one without following links); links elsewhere are followed. The usual choice.
  OwnFolders,
  /// The last component must not be a link; folders above it may be.
  RefuseLast,
};

/// What the `fstat` of an open file tells of the bytes it holds: a write in place changes its
/// modification and change times (in nanoseconds, so two writes within a second differ), a file
/// renamed over it (an atomic replace) has another inode and change time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// An open regular file with the size and identity it had when opened.
struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  FileIdentity identity{};
};

/// Opens `path` for reading: `O_RDONLY | O_NONBLOCK | O_CLOEXEC`, refused unless `fstat`
/// shows a regular file. A file already larger than `cap` is refused as `TooLarge`.
ReadResult<OpenFile> open_for_reading(const std::filesystem::path& path, std::uint64_t cap,
                                      Links links = Links::OwnFolders);

/// The same below an explicit own folder `root`: `root` itself and every component from it
/// to the file are opened with `O_NOFOLLOW` (`openat` from the folder above), so a link
/// anywhere below `root` is refused as `Linked`. `path` must lie lexically inside `root`.
ReadResult<OpenFile> open_below(const std::filesystem::path& root, const std::filesystem::path& path,
                                std::uint64_t cap);

/// The folder `folder` below `root`, `root` and every component from it down opened with
/// `O_NOFOLLOW | O_DIRECTORY` (`openat` from the folder above); missing ones are made 0700
/// when `create` is set. A link on the way is refused as `Linked`, with its path.
ReadResult<UniqueFd> open_folder_below(const std::filesystem::path& root, const std::filesystem::path& folder,
                                       bool create);

/// The whole file, at most `cap` bytes (one more shows a file that grew while read).
ReadResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t cap,
                                  Links links = Links::OwnFolders);

/// `read_file` below an explicit own folder (see `open_below`).
ReadResult<std::string> read_file_below(const std::filesystem::path& root, const std::filesystem::path& path,
                                        std::uint64_t cap);

/// `read_file` with a missing file as none.
ReadResult<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                           std::uint64_t cap,
                                                           Links links = Links::OwnFolders);

/// Reads the rest of an open file, at most `cap` bytes; more is `TooLarge` for `path`.
ReadResult<std::string> read_rest(int fd, const std::filesystem::path& path, std::uint64_t cap);

/// At most the first `max_bytes` of the file (a header, or enough to see it is too large).
ReadResult<std::string> read_head(const std::filesystem::path& path, std::uint64_t max_bytes,
                                  Links links = Links::OwnFolders);

/// At most the last `max_bytes` of the file (a log's tail), never more than that in memory.
ReadResult<std::string> read_tail(const std::filesystem::path& path, std::uint64_t max_bytes,
                                  Links links = Links::OwnFolders);

/// True when `path` lies lexically inside the program's data folder (or is it).
bool in_own_folder(const std::filesystem::path& path);

/// The own folder `root` must be a real folder: a symbolic link standing in its place is
/// refused (`Io` at `root`, naming where the link leads), and the link and what it leads to
/// stay as they are. A missing folder is created; failures are the system's.
AppResult<void> require_real_folder(const std::filesystem::path& root);

/// Opens `path` to append to it (`O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW`, 0600, the
/// folders below the data folder opened without following links); a link or a file that is
/// not regular is refused. The mode of an existing file is narrowed to 0600.
ReadResult<UniqueFd> open_for_append(const std::filesystem::path& path);

/// Reads a file piece by piece: lines up to a cap each, or chunks. Holds one line at a time.
class LineReader {
 public:
  /// Opens like `open_for_reading` with no size cap on the whole file; a line longer than
  /// `max_line` bytes is skipped whole (counted in `skipped_lines`).
  static ReadResult<LineReader> open(const std::filesystem::path& path, std::size_t max_line,
                                     Links links = Links::OwnFolders);
  static LineReader over(UniqueFd fd, std::filesystem::path path, std::size_t max_line);

  /// The next line without its "\n" (a final line without one too); none at the end.
  /// The view stays valid until the next call.
  ReadResult<std::optional<std::string_view>> next();
  /// Up to `max` bytes of raw content; an empty view at the end.
  ReadResult<std::string_view> next_chunk(std::size_t max);

  std::size_t skipped_lines() const { return skipped_; }
  /// True when the line `next` gave last was the file's end without a "\n" after it.
  bool last_line_unterminated() const { return unterminated_; }
  std::uint64_t bytes_read() const { return consumed_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  LineReader(UniqueFd fd, std::filesystem::path path, std::size_t max_line);
  ReadResult<bool> fill();

  UniqueFd fd_;
  std::filesystem::path path_;
  std::size_t max_line_ = 0;
  std::string buffer_;
  std::size_t start_ = 0;
  std::string line_;
  bool eof_ = false;
  std::size_t skipped_ = 0;
  std::uint64_t consumed_ = 0;
  bool unterminated_ = false;
};

}  // namespace larkspan::files
