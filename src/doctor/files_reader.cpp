// The bounded text reader every files check uses.
#include "base/config/files.hpp"
#include "base/support/text.hpp"
#include "doctor/files_scan.hpp"

namespace larkspan::doctor::files {

namespace fs = std::filesystem;

std::optional<std::string> read_checked_text(const fs::path& path, std::string_view category,
                                             DoctorReport& report) {
  const auto warn = [&](std::string_view code) {
    report.add_check(category, "warning", code, path.string());
    return std::nullopt;
  };
  auto bytes = larkspan::files::read_file(path, kMaxFileBytes);
  if (!bytes) {
    switch (bytes.error().fault) {
      case larkspan::files::ReadFault::Missing:
        // A link that leads nowhere is unreadable; a file that is not there is no finding.
        if (std::error_code ec; fs::is_symlink(fs::symlink_status(path, ec))) return warn("unreadable");
        return std::nullopt;
      case larkspan::files::ReadFault::TooLarge:
        return warn("fileLimit");
      default:
        return warn("unreadable");
    }
  }
  if (!text::is_valid_utf8(*bytes)) return warn("unreadable");
  return std::move(*bytes);
}

}  // namespace larkspan::doctor::files
