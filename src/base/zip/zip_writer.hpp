// The one ZIP archive writer of the program: streamed deflate entries with owner-only
// permissions and the format's earliest date, Zip64 past the classic limits, written to
// "<destination>.part" (created exclusively, mode 0600) and renamed over the destination
// only when complete. Used by the clean-up export and the doctor's support bundle.
// Blocking (call it on the blocking pool); never leaves a half archive at the destination.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::zip {

/// The copy buffer a streamed export reads files through.
inline constexpr std::size_t kCopyBufferBytes = 1'048'576;
/// The archive file is written through a buffer of this size.
inline constexpr std::size_t kOutputBufferBytes = 8'192;

/// How adding one file ended. After Cancelled or WriteFailed the archive is only fit
/// to be abandoned; after ReadFailed it is as it was before the call.
enum class AddOutcome { Done, Cancelled, ReadFailed, WriteFailed };

class ZipWriter {
 public:
  /// Removes a stale "<destination>.part", then creates it exclusively, owner-only.
  static AppResult<ZipWriter> create(const std::filesystem::path& destination);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  /// Removes the temporary file unless the archive was committed.
  ~ZipWriter();

  /// Adds one entry from bytes in memory. False on a compression or write failure.
  bool add(std::string_view name, std::string_view bytes);

  /// Adds one entry from a file, read in chunks of `buffer`'s size; `cancel` (when
  /// given) and the program's exit are tested before every chunk (either ends it Cancelled). A file that
  /// cannot be opened starts no entry; a read error later removes the partial entry again.
  AddOutcome add_file(std::string_view name, const std::filesystem::path& file, std::span<char> buffer,
                      const std::atomic<bool>* cancel = nullptr);

  /// Uncompressed bytes taken into the archive so far (complete and partial entries).
  std::uint64_t bytes_in() const;
  /// Complete entries so far.
  std::size_t entry_count() const;
  const std::filesystem::path& temporary_path() const;

  /// Writes the central directory, flushes and syncs the file, then renames it over
  /// the destination. On failure the temporary file is removed.
  AppResult<void> commit();
  /// Drops the archive and removes the temporary file (also done when dropped).
  void abandon();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace larkspan::zip
