#include "codex/collect/session_conflicts.hpp"

#include <system_error>

namespace larkspan::codex_collect {

bool is_conflict_file_name(std::string_view name) {
  return name.size() > 5 && name.ends_with(".jsonl") && name.find(".conflict-") != std::string_view::npos;
}

namespace {

void count_in(const std::filesystem::path& folder, int depth, ConflictCount& out) {
  if (depth > 8) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code status_ec;
    if (entry.is_symlink(status_ec)) continue;
    if (entry.is_directory(status_ec)) {
      count_in(entry.path(), depth + 1, out);
    } else if (is_conflict_file_name(entry.path().filename().string())) {
      ++out.files;
      const auto size = entry.file_size(status_ec);
      if (!status_ec) out.bytes += size;
    }
  }
}

}  // namespace

ConflictCount count_conflict_files(const std::filesystem::path& folder) {
  ConflictCount out;
  count_in(folder, 0, out);
  return out;
}

}  // namespace larkspan::codex_collect
