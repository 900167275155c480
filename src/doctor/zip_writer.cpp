#include "doctor/zip_writer.hpp"

#include <zlib.h>

#include <limits>

namespace larkspan::doctor {

namespace {

constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kMadeByUnix = (3u << 8) | kVersion;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kEarliestDate = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01
constexpr std::uint16_t kMidnight = 0;
constexpr std::uint32_t kRegularOwnerOnly = 0100600u;

void le16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

/// Raw deflate of the whole input; nothing on failure.
std::optional<std::string> deflate_raw(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

bool ZipWriter::put(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return false;
  written_ += bytes.size();
  return true;
}

bool ZipWriter::add(std::string_view name, std::string_view bytes) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (bytes.size() >= kMax || written_ >= kMax) return false;
  auto compressed = deflate_raw(bytes);
  if (!compressed) return false;
  Entry entry;
  entry.name = std::string(name);
  entry.crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()),
                                               static_cast<uInt>(bytes.size())));
  entry.compressed = static_cast<std::uint32_t>(compressed->size());
  entry.size = static_cast<std::uint32_t>(bytes.size());
  entry.offset = static_cast<std::uint32_t>(written_);
  std::string header;
  le32(header, 0x04034b50);
  le16(header, kVersion);
  le16(header, 0);
  le16(header, kDeflate);
  le16(header, kMidnight);
  le16(header, kEarliestDate);
  le32(header, entry.crc);
  le32(header, entry.compressed);
  le32(header, entry.size);
  le16(header, static_cast<std::uint16_t>(entry.name.size()));
  le16(header, 0);
  header += entry.name;
  if (!put(header) || !put(*compressed)) return false;
  entries_.push_back(std::move(entry));
  return true;
}

bool ZipWriter::finish() {
  const auto directory_offset = static_cast<std::uint32_t>(written_);
  std::string directory;
  for (const auto& entry : entries_) {
    le32(directory, 0x02014b50);
    le16(directory, kMadeByUnix);
    le16(directory, kVersion);
    le16(directory, 0);
    le16(directory, kDeflate);
    le16(directory, kMidnight);
    le16(directory, kEarliestDate);
    le32(directory, entry.crc);
    le32(directory, entry.compressed);
    le32(directory, entry.size);
    le16(directory, static_cast<std::uint16_t>(entry.name.size()));
    le16(directory, 0);
    le16(directory, 0);
    le16(directory, 0);
    le16(directory, 0);
    le32(directory, kRegularOwnerOnly << 16);
    le32(directory, entry.offset);
    directory += entry.name;
  }
  std::string end;
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  le16(end, static_cast<std::uint16_t>(entries_.size()));
  le16(end, static_cast<std::uint16_t>(entries_.size()));
  le32(end, static_cast<std::uint32_t>(directory.size()));
  le32(end, directory_offset);
  le16(end, 0);
  return put(directory) && put(end) && std::fflush(file_) == 0;
}

}  // namespace larkspan::doctor
