/*
 * Looks through the numeric folders of a process table and stops at the first process whose `comm`
 * text or `exe` link target is_codex_image accepts. A process that cannot be read is passed over,
 * so the answer is a snapshot of what this user may see.
 */
#include "sessions/cleanup/codex_running.hpp"

#include <fstream>
#include <string>

#include "base/support/text.hpp"
#include "sessions/cleanup/disk_walk.hpp"

namespace larkspan::sessions::cleanup {

namespace fs = std::filesystem;

namespace {

// The empty check matters: find_first_not_of finds nothing in an empty name either, which would
// pass as all digits.
bool all_digits(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool is_codex_image(std::string_view image) {
  if (image.find("Codex Framework.framework") != std::string_view::npos ||
      image.find("Codex.app/Contents/MacOS") != std::string_view::npos)
    return true;
  const std::size_t slash = image.find_last_of("/\\");
  // Both separators count, so "C:\Apps\Codex.exe" gives "codex.exe", then "codex". "codex-helper"
  // matches by its prefix, while "codexhelper" does not.
  std::string base = text::ascii_lower(slash == std::string_view::npos ? image : image.substr(slash + 1));
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  return base == "codex" || base.starts_with("codex-") || base.starts_with("codex (");
}

bool codex_running(const fs::path& process_table) {
  for (const auto& entry : list_dir_sorted(process_table)) {
    if (!all_digits(entry.name)) continue;
    std::string comm;
    if (std::ifstream file(entry.path / "comm"); file && std::getline(file, comm) && is_codex_image(comm))
      return true;
    // Reached when `comm` is unreadable or does not match, for instance when Codex runs under
    // another process name. The error code keeps a vanished process or a refused link from
    // throwing.
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path / "exe", error);
    if (!error && is_codex_image(text::lossy_utf8(exe.filename().string()))) return true;
  }
  return false;
}

}  // namespace larkspan::sessions::cleanup
