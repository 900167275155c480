// A small ZIP archive writer: deflated entries with owner-only permissions and the
// format's earliest date, written through a buffered file. For archives of a few
// megabytes (no ZIP64); every failure is reported, nothing is thrown.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::doctor {

class ZipWriter {
 public:
  /// Writes to an open file the writer does not own.
  explicit ZipWriter(std::FILE* file) : file_(file) {}

  /// Adds one deflated entry. False on a compression or write failure.
  bool add(std::string_view name, std::string_view bytes);
  /// Writes the central directory and the end record, then flushes. False on failure.
  bool finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
  };
  bool put(std::string_view bytes);

  std::FILE* file_;
  std::uint64_t written_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace larkspan::doctor
