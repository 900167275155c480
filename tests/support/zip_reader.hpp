// A small ZIP reader for tests of the archives the program writes: the central
// directory (Zip64 records included) and each entry's inflated content.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::testing {

struct ZipEntryView {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t mode = 0;  // the Unix mode in the high half of the external attributes
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

struct ZipArchiveView {
  std::vector<ZipEntryView> entries;
  bool zip64_end = false;  // the archive carries a Zip64 end record
};

/// Reads the central directory of a whole archive in memory; an error text when malformed.
std::expected<ZipArchiveView, std::string> read_zip_directory(std::string_view archive);

/// The inflated content of one entry, checked against its CRC and size.
std::expected<std::string, std::string> read_zip_entry(std::string_view archive, const ZipEntryView& entry);

}  // namespace larkspan::testing
