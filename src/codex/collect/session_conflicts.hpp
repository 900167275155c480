// The conflict copies of Codex session files that the session sync leaves behind: counted
// (with their total size) for the session sync status. Reads folder listings only; never
// follows a symbolic link and never descends more than eight levels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace larkspan::codex_collect {

/// A name longer than five bytes that ends with ".jsonl" and holds ".conflict-".
bool is_conflict_file_name(std::string_view name);

struct ConflictCount {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const ConflictCount&) const = default;
};

/// The conflict files in the folder and up to eight levels below it. Blocking.
ConflictCount count_conflict_files(const std::filesystem::path& folder);

}  // namespace larkspan::codex_collect
