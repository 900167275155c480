#include "skills/scan_skill_file.hpp"

#include <cerrno>
#include <cstring>

#include "base/config/files.hpp"
#include "base/support/text.hpp"

namespace larkspan::skills::scan {

std::expected<std::string, std::string> read_skill_file(const std::filesystem::path& path) {
  // Only the first kMaxSkillFileBytes are read; a pipe or device is refused before any read.
  auto bytes = files::read_head(path, kMaxSkillFileBytes);
  if (!bytes) {
    if (bytes.error().fault == files::ReadFault::Io) return std::unexpected(bytes.error().code.message());
    return std::unexpected(std::string("not a readable file"));
  }
  return text::lossy_utf8(*bytes);
}

}  // namespace larkspan::skills::scan
