/*
 * Reads ZIP archives held in memory. read_zip_directory finds the end record, follows it to the
 * central directory and lists the entries; read_zip_entry then inflates one of them, taking sizes
 * and CRC from that listing. Both must be given the same archive bytes, since an entry holds only
 * offsets into them.
 */
#include "support/zip_reader.hpp"

#include <zlib.h>

namespace larkspan::testing {

namespace {

// Little-endian read from the highest byte down: bytes 34 12 give 0x1234. The unsigned cast stops
// bytes from 0x80 up from sign-extending into v. The caller checks the range.
std::uint64_t le(std::string_view b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

std::expected<ZipArchiveView, std::string> read_zip_directory(std::string_view b) {
  // Searched from the back because the record follows the entries and the directory; 22 is its
  // size without the archive comment.
  const std::size_t end = b.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string_view::npos || end + 22 > b.size()) return std::unexpected("no end record");
  ZipArchiveView view;
  std::uint64_t count = le(b, end + 10, 2);
  std::uint64_t directory_size = le(b, end + 12, 4);
  std::uint64_t directory_at = le(b, end + 16, 4);
  // A Zip64 locator takes the 20 bytes right before the end record. It gives the position of the
  // Zip64 end record, whose 8-byte fields replace the narrower ones read above.
  if (end >= 20 && b.substr(end - 20, 4) == std::string_view("PK\x06\x07", 4)) {
    const std::uint64_t record = le(b, end - 20 + 8, 8);
    if (record + 56 > b.size() || b.substr(record, 4) != std::string_view("PK\x06\x06", 4))
      return std::unexpected("bad Zip64 end record");
    view.zip64_end = true;
    count = le(b, record + 32, 8);
    directory_size = le(b, record + 40, 8);
    directory_at = le(b, record + 48, 8);
  }
  if (directory_at + directory_size > b.size()) return std::unexpected("directory beyond the file");
  std::size_t at = directory_at;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > b.size() || b.substr(at, 4) != std::string_view("PK\x01\x02", 4))
      return std::unexpected("bad central header");
    ZipEntryView e;
    e.flags = static_cast<std::uint16_t>(le(b, at + 8, 2));
    e.method = static_cast<std::uint16_t>(le(b, at + 10, 2));
    e.time = static_cast<std::uint16_t>(le(b, at + 12, 2));
    e.date = static_cast<std::uint16_t>(le(b, at + 14, 2));
    e.crc = static_cast<std::uint32_t>(le(b, at + 16, 4));
    e.compressed = le(b, at + 20, 4);
    e.size = le(b, at + 24, 4);
    const std::size_t name_len = le(b, at + 28, 2);
    const std::size_t extra_len = le(b, at + 30, 2);
    const std::size_t comment_len = le(b, at + 32, 2);
    e.mode = static_cast<std::uint32_t>(le(b, at + 38, 4) >> 16);
    e.offset = le(b, at + 42, 4);
    e.name = std::string(b.substr(at + 46, name_len));
    // Zip64 extra: the fields that overflowed, in the order size, compressed, offset.
    std::size_t extra = at + 46 + name_len;
    const std::size_t extra_end = extra + extra_len;
    while (extra + 4 <= extra_end) {
      const auto id = le(b, extra, 2);
      const std::size_t len = le(b, extra + 2, 2);
      std::size_t field = extra + 4;
      if (id == 1) {
        // The field position moves only when a value is taken, since the extra holds only what
        // overflowed: if offset alone is 0xFFFFFFFF, its value is the first 8 bytes.
        if (e.size == 0xFFFFFFFF) e.size = le(b, field, 8), field += 8;
        if (e.compressed == 0xFFFFFFFF) e.compressed = le(b, field, 8), field += 8;
        if (e.offset == 0xFFFFFFFF) e.offset = le(b, field, 8), field += 8;
      }
      extra += 4 + len;
    }
    view.entries.push_back(std::move(e));
    at = extra_end + comment_len;
  }
  return view;
}

std::expected<std::string, std::string> read_zip_entry(std::string_view b, const ZipEntryView& e) {
  if (e.offset + 30 > b.size() || b.substr(e.offset, 4) != std::string_view("PK\x03\x04", 4))
    return std::unexpected("bad local header");
  // The name and extra lengths come from the local header, as its extra field may differ in length
  // from the central one.
  const std::uint64_t data_at = e.offset + 30 + le(b, e.offset + 26, 2) + le(b, e.offset + 28, 2);
  if (data_at + e.compressed > b.size()) return std::unexpected("entry beyond the file");
  std::string out(e.size, '\0');
  z_stream s{};
  // Negative window bits select raw deflate, which is how ZIP stores it, with no zlib header or
  // checksum.
  if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return std::unexpected("inflateInit2");
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + data_at));
  s.avail_in = static_cast<uInt>(e.compressed);
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  const auto produced = s.total_out;
  inflateEnd(&s);
  if (rc != Z_STREAM_END || produced != e.size) return std::unexpected("inflate failed");
  const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
  if (crc != e.crc) return std::unexpected("crc mismatch");
  return out;
}

}  // namespace larkspan::testing
