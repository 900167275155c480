#include "skills/scan_skill_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/support/text.hpp"

namespace larkspan::skills::scan {

std::expected<std::string, std::string> read_skill_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(std::string("not a readable file"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string bytes(kMaxSkillFileBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return text::lossy_utf8(bytes);
}

}  // namespace larkspan::skills::scan
