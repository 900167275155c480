#include "codex/collect/session_conflicts.hpp"

#include <system_error>

namespace larkspan::codex_collect {

bool is_conflict_file_name(std::string_view name) {
  return name.size() > 5 && name.ends_with(".jsonl") && name.find(".conflict-") != std::string_view::npos;
}

namespace {

/// The count of the folder and its subfolders; a folder whose listing cannot be read to its
/// end (an entry that went unreadable during the walk) adds nothing.
ConflictCount count_in(const std::filesystem::path& folder, int depth) {
  ConflictCount out;
  if (depth > 8) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code status_ec;
    if (entry.is_symlink(status_ec)) continue;
    if (entry.is_directory(status_ec)) {
      const auto below = count_in(entry.path(), depth + 1);
      out.files += below.files;
      out.bytes += below.bytes;
    } else if (is_conflict_file_name(entry.path().filename().string())) {
      ++out.files;
      const auto size = entry.file_size(status_ec);
      if (!status_ec) out.bytes += size;
    }
  }
  if (ec) return ConflictCount{};
  return out;
}

}  // namespace

ConflictCount count_conflict_files(const std::filesystem::path& folder) { return count_in(folder, 0); }

}  // namespace larkspan::codex_collect
