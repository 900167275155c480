/*
 * Deflates entries one after another into a temporary file, then renames that file over the
 * destination. An entry passes through begin_entry, feed and end_entry in that order: the local
 * header goes out with placeholders, the data follows through a small output buffer, and the CRC
 * and sizes are patched in by offset at the end. The state tracks the logical archive position,
 * which gives entry offsets and compressed sizes without asking the file. A failed write marks the
 * state broken, and later steps then refuse to run. commit appends the directory built from the
 * finished entries.
 */
#include "base/zip/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/config/files.hpp"
#include "base/runtime/exit_signal.hpp"
#include "base/support/text.hpp"
#include "base/support/unique_fd.hpp"

namespace larkspan::zip {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kEnd = 0x06054b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::uint16_t kVersionClassic = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kMadeOnUnix = 3u << 8;
constexpr std::uint16_t kUtf8Names = 1u << 11;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kMidnight = 0;
// The year counts from 1980 in the high bits, while month and day count from 1, so the value is 33
// and not 0.
constexpr std::uint16_t kEarliestDate = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01
constexpr std::uint32_t kRegularOwnerOnly = 0100600u;

// The maximum itself is the marker for "see the Zip64 field", so comparisons use >=: a size of
// exactly 4294967295 already needs Zip64.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax16 = std::numeric_limits<std::uint16_t>::max();
// Where a local header keeps its CRC (the two sizes follow), and its length before the name.
constexpr std::uint64_t kLocalCrcAt = 14;
constexpr std::uint64_t kLocalFixedBytes = 30;

// Keeps the low 16 bits and drops the rest silently, so callers check or clamp the value first;
// le32 does the same with 32 bits.
void le16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

/// Whether an entry of about this many bytes may outgrow the classic 32-bit sizes once
/// deflated (stored blocks add a little to data that does not compress).
bool may_need_zip64(std::uint64_t size_hint) {
  return size_hint >= kMax32 - size_hint / 32 - (std::uint64_t{1} << 20);
}

// A write may take only part of the data, so this loops until nothing is left. On failure errno is
// left for the caller to report.
bool write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes at a fixed offset without moving the file's own offset, so patching a header does not
// disturb the appending writes that follow.
bool pwrite_fully(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Makes the rename itself durable. It is best effort: the archive is already in place, so a
// failure here is not reported. An empty folder means the destination is a bare file name in the
// current directory.
void sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

}  // namespace

// Lives on the heap behind the writer's pointer, so moving a ZipWriter leaves the z_stream where
// it is; zlib keeps a pointer back to that address and rejects a stream that was moved.
struct ZipWriter::State {
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    // Fixed before the data is seen, because it decides the length of the local header.
    bool zip64_local = false;
  };

  fs::path destination;
  // Set only while this writer owns a file of that name; when empty, nothing is unlinked.
  fs::path temporary;
  UniqueFd fd;
  bool committed = false;
  // Never cleared once set: the file may then hold part of a write, so its contents no longer
  // match the position.
  bool broken = false;

  std::array<char, kOutputBufferBytes> out{};
  std::size_t out_used = 0;
  std::uint64_t position = 0;  // bytes of the archive so far, buffered ones included

  z_stream deflater{};
  bool deflater_ready = false;

  std::vector<Entry> entries;
  Entry current;
  std::uint64_t data_start = 0;
  std::uint64_t bytes_in = 0;

  ~State() {
    if (deflater_ready) deflateEnd(&deflater);
    if (!committed) remove_temporary();
  }

  /// Marks the archive unusable; always false.
  bool fail() {
    broken = true;
    return false;
  }

  void remove_temporary() {
    if (fd) fd.reset();
    if (!temporary.empty()) ::unlink(temporary.c_str());
  }

  // Writes out the whole buffer. After success the file's end and the logical position agree.
  bool flush() {
    if (out_used == 0) return true;
    if (!write_fully(fd.get(), out.data(), out_used)) return fail();
    out_used = 0;
    return true;
  }

  // Flushes only when the buffer is full and more bytes remain. With 8,190 of 8,192 bytes used, a
  // 30-byte header puts in 2 bytes, flushes, then buffers the other 28.
  bool put(std::string_view bytes) {
    if (broken) return false;
    position += bytes.size();
    while (!bytes.empty()) {
      if (out_used == out.size() && !flush()) return false;
      const std::size_t n = std::min(bytes.size(), out.size() - out_used);
      std::memcpy(out.data() + out_used, bytes.data(), n);
      out_used += n;
      bytes.remove_prefix(n);
    }
    return true;
  }

  // Resets the per-entry state and writes the local header. The early failures (deflater setup,
  // name too long) come before any byte is written and do not mark the archive broken.
  bool begin_entry(std::string_view name, std::uint64_t size_hint) {
    if (broken) return false;
    if (!deflater_ready) {
      // Negative window bits select raw deflate with no zlib header or trailer, as ZIP requires;
      // the checksum is kept in the entry's headers instead.
      if (deflateInit2(&deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
          Z_OK)
        return false;
      deflater_ready = true;
    } else if (deflateReset(&deflater) != Z_OK) {
      return false;
    }
    // The length field has 16 bits, and a longer name would be recorded with a truncated length.
    if (name.size() > kMax16) return false;
    current = Entry{};
    current.name = std::string(name);
    current.offset = position;
    current.zip64_local = may_need_zip64(size_hint);
    current.crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
    std::string header;
    le32(header, kLocalHeader);
    le16(header, current.zip64_local ? kVersionZip64 : kVersionClassic);
    le16(header, flags_for(name));
    le16(header, kDeflate);
    le16(header, kMidnight);
    le16(header, kEarliestDate);
    le32(header, 0);  // crc, sizes: written when the entry is complete
    // In Zip64 form both classic sizes hold the marker for good, and the real ones go into the
    // extra field.
    le32(header, current.zip64_local ? kMax32 : 0);
    le32(header, current.zip64_local ? kMax32 : 0);
    le16(header, name.size());
    // 20 bytes: 2 for the id, 2 for the length and two 8-byte sizes.
    le16(header, current.zip64_local ? 20 : 0);
    header += name;
    if (current.zip64_local) {
      le16(header, kZip64ExtraId);
      le16(header, 16);
      le64(header, 0);
      le64(header, 0);
    }
    if (!put(header)) return false;
    data_start = position;
    return true;
  }

  // Plain ASCII reads the same with or without the flag, and a name that is not valid UTF-8 must
  // not claim to be. Local and central headers both call this, so they agree.
  static std::uint16_t flags_for(std::string_view name) {
    const bool ascii =
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return !ascii && text::is_valid_utf8(name) ? kUtf8Names : 0;
  }

  /// Runs the deflater over the input (or to its end with Z_FINISH) into the buffer.
  bool deflate_into_buffer(std::string_view input, int flush_mode) {
    // The cast only satisfies zlib's non-const pointer; deflate reads the input and does not
    // change it.
    deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    deflater.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      if (out_used == out.size() && !flush()) return false;
      const std::size_t room = out.size() - out_used;
      deflater.next_out = reinterpret_cast<Bytef*>(out.data() + out_used);
      deflater.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&deflater, flush_mode);
      // Z_BUF_ERROR is let through: it only means that this call could make no progress.
      if (rc == Z_STREAM_ERROR) return false;
      const std::size_t produced = room - deflater.avail_out;
      out_used += produced;
      position += produced;
      if (flush_mode == Z_FINISH) {
        if (rc == Z_STREAM_END) return true;
      } else if (deflater.avail_in == 0 && deflater.avail_out != 0) {
        return true;
      }
    }
  }

  // Updates the CRC and size from the uncompressed bytes, then deflates them. An entry may be fed
  // in any number of calls.
  bool feed(std::string_view bytes) {
    if (broken) return false;
    // The deflater takes at most a uInt per call.
    constexpr std::size_t kStep = std::size_t{1} << 30;
    while (!bytes.empty()) {
      const auto piece = bytes.substr(0, kStep);
      current.crc = static_cast<std::uint32_t>(
          crc32(current.crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
      current.size += piece.size();
      bytes_in += piece.size();
      if (!deflate_into_buffer(piece, Z_NO_FLUSH)) return fail();
      bytes.remove_prefix(piece.size());
    }
    return true;
  }

  // Finishes the deflate stream, then patches the local header, and only then lists the entry, so
  // a failed one never reaches the central directory.
  bool end_entry() {
    if (broken || !deflate_into_buffer({}, Z_FINISH)) return fail();
    current.compressed = position - data_start;
    // A classic header left no room for 64-bit sizes, so an entry that outgrew its hint cannot be
    // repaired here.
    if (!current.zip64_local && (current.compressed >= kMax32 || current.size >= kMax32)) return fail();
    // The header may still be in the buffer. It must reach the file before it is patched, or the
    // later write would put the zero placeholders back over the patch.
    if (!flush()) return false;
    std::string sizes;
    le32(sizes, current.crc);
    if (current.zip64_local) {
      le32(sizes, kMax32);
      le32(sizes, kMax32);
    } else {
      le32(sizes, current.compressed);
      le32(sizes, current.size);
    }
    if (!pwrite_fully(fd.get(), sizes, current.offset + kLocalCrcAt)) return fail();
    if (current.zip64_local) {
      std::string wide;
      le64(wide, current.size);
      le64(wide, current.compressed);
      // Skips the 4 bytes of extra id and length. For an entry at offset 1000 with a 5-byte name,
      // the sizes go to 1000 + 30 + 5 + 4 = 1039. The uncompressed size comes first.
      if (!pwrite_fully(fd.get(), wide, current.offset + kLocalFixedBytes + current.name.size() + 4))
        return fail();
    }
    entries.push_back(std::move(current));
    current = Entry{};
    return true;
  }

  /// Cuts the archive back to where the current entry began.
  bool drop_entry() {
    out_used = 0;  // everything buffered belongs to this entry: the last one ended with a flush
    // ftruncate does not move the file offset; without the seek the next write would leave a gap
    // of zeros.
    if (::ftruncate(fd.get(), static_cast<off_t>(current.offset)) != 0 ||
        ::lseek(fd.get(), static_cast<off_t>(current.offset), SEEK_SET) < 0) {
      return fail();
    }
    bytes_in -= current.size;
    position = current.offset;
    current = Entry{};
    return true;
  }

  // Builds one record per finished entry, in the order they were added.
  std::string central_directory() const {
    std::string directory;
    for (const auto& entry : entries) {
      std::string extra;
      // Only the values that overflow are stored, in this fixed order. A small entry at an offset
      // of 5 GiB gets just the 8-byte offset, and its sizes stay in the classic fields.
      if (entry.size >= kMax32) le64(extra, entry.size);
      if (entry.compressed >= kMax32) le64(extra, entry.compressed);
      if (entry.offset >= kMax32) le64(extra, entry.offset);
      std::string zip64;
      if (!extra.empty()) {
        le16(zip64, kZip64ExtraId);
        le16(zip64, extra.size());
        zip64 += extra;
      }
      const std::uint16_t version = zip64.empty() ? kVersionClassic : kVersionZip64;
      le32(directory, kCentralHeader);
      le16(directory, kMadeOnUnix | version);
      le16(directory, version);
      le16(directory, flags_for(entry.name));
      le16(directory, kDeflate);
      le16(directory, kMidnight);
      le16(directory, kEarliestDate);
      le32(directory, entry.crc);
      le32(directory, std::min(entry.compressed, kMax32));
      le32(directory, std::min(entry.size, kMax32));
      le16(directory, entry.name.size());
      le16(directory, zip64.size());
      le16(directory, 0);  // comment
      le16(directory, 0);  // disk
      le16(directory, 0);  // internal attributes
      // The Unix mode belongs in the upper half of the external attributes: 0100600 becomes
      // 0x81800000.
      le32(directory, std::uint64_t{kRegularOwnerOnly} << 16);
      le32(directory, std::min(entry.offset, kMax32));
      directory += entry.name;
      directory += zip64;
    }
    return directory;
  }

  // Builds the closing records: the classic one always comes last, preceded by the Zip64 record
  // and its locator when a count, size or offset reaches its classic maximum.
  std::string end_records(std::uint64_t directory_offset, std::uint64_t directory_size) const {
    const std::uint64_t count = entries.size();
    const bool wide = count >= kMax16 || directory_size >= kMax32 || directory_offset >= kMax32;
    std::string end;
    if (wide) {
      const std::uint64_t zip64_end_at = directory_offset + directory_size;
      le32(end, kZip64End);
      // Counts what follows this field: two 2-byte versions, two 4-byte disk numbers and four
      // 8-byte values, 4 + 8 + 32 = 44.
      le64(end, 44);  // size of the rest of this record
      le16(end, kMadeOnUnix | kVersionZip64);
      le16(end, kVersionZip64);
      le32(end, 0);
      le32(end, 0);
      le64(end, count);
      le64(end, count);
      le64(end, directory_size);
      le64(end, directory_offset);
      le32(end, kZip64Locator);
      le32(end, 0);
      le64(end, zip64_end_at);
      le32(end, 1);
    }
    le32(end, kEnd);
    le16(end, 0);
    le16(end, 0);
    le16(end, std::min(count, kMax16));
    le16(end, std::min(count, kMax16));
    le32(end, std::min(directory_size, kMax32));
    le32(end, std::min(directory_offset, kMax32));
    le16(end, 0);
    return end;
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
// Defaulted here because State is complete only in this file, and deleting it needs the full type.
ZipWriter::~ZipWriter() = default;

AppResult<ZipWriter> ZipWriter::create(const fs::path& destination) {
  auto state = std::make_unique<State>();
  state->destination = destination;
  fs::path temporary = destination;
  temporary += ".part";
  ::unlink(temporary.c_str());
  // O_EXCL makes the open fail if something takes the name again after the unlink, instead of
  // writing into it.
  state->fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!state->fd) return std::unexpected(AppError::io(temporary.string(), std::strerror(errno)));
  // Recorded only after the open succeeded, so the destructor does not unlink a file this writer
  // did not create.
  state->temporary = std::move(temporary);
  return ZipWriter(std::move(state));
}

bool ZipWriter::add(std::string_view name, std::string_view bytes) {
  return state_->begin_entry(name, bytes.size()) && state_->feed(bytes) && state_->end_entry();
}

// The size found at opening only chooses the header form; reading goes on to the end of the file.
// The buffer must not be empty, since a read of zero bytes looks like the end of the file.
AddOutcome ZipWriter::add_file(std::string_view name, const fs::path& file, std::span<char> buffer,
                               const std::atomic<bool>* cancel) {
  // A pipe or device is refused at once: only a regular file goes into an archive.
  auto opened = files::open_for_reading(file, UINT64_MAX);
  if (!opened) return AddOutcome::ReadFailed;
  UniqueFd input = std::move(opened->fd);
  const std::uint64_t hint = opened->size;
  if (!state_->begin_entry(name, hint)) return AddOutcome::WriteFailed;
  for (;;) {
    // The program's exit cuts a file as a cancel does: an archive of gigabytes never holds it.
    if ((cancel != nullptr && cancel->load()) || runtime::exit_begun()) return AddOutcome::Cancelled;
    const ssize_t n = ::read(input.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return state_->drop_entry() ? AddOutcome::ReadFailed : AddOutcome::WriteFailed;
    }
    if (n == 0) break;
    if (!state_->feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return AddOutcome::WriteFailed;
  }
  return state_->end_entry() ? AddOutcome::Done : AddOutcome::WriteFailed;
}

std::uint64_t ZipWriter::bytes_in() const { return state_->bytes_in; }
std::size_t ZipWriter::entry_count() const { return state_->entries.size(); }
const fs::path& ZipWriter::temporary_path() const { return state_->temporary; }

AppResult<void> ZipWriter::commit() {
  State& s = *state_;
  // The message is already built as a string when this runs, so the clean-up cannot change the
  // errno it was made from.
  const auto failed = [&s](std::string what) -> AppResult<void> {
    s.remove_temporary();
    return std::unexpected(AppError::io(s.temporary.string(), std::move(what)));
  };
  if (s.committed) return {};
  if (s.broken) return failed("the archive could not be written");
  // Taken before the directory is put, which moves the position.
  const std::uint64_t directory_offset = s.position;
  const std::string directory = s.central_directory();
  if (!s.put(directory) || !s.put(s.end_records(directory_offset, directory.size())) || !s.flush())
    return failed(std::strerror(errno));
  // The data must be on disk before the rename, or a crash could leave the destination name on an
  // incomplete file.
  if (::fsync(s.fd.get()) != 0 || s.fd.close() != 0) return failed(std::strerror(errno));
  // One step on this platform: the old destination stays whole until the new one replaces it.
  if (::rename(s.temporary.c_str(), s.destination.c_str()) != 0) return failed(std::strerror(errno));
  s.committed = true;
  sync_folder(s.destination.parent_path());
  return {};
}

// Clearing the path keeps the destructor from unlinking the name a second time, when it may belong
// to another writer. The null test covers a writer that was moved from.
void ZipWriter::abandon() {
  if (state_ && !state_->committed) {
    state_->remove_temporary();
    state_->temporary.clear();
  }
}

}  // namespace larkspan::zip
