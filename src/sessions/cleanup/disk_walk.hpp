// Reading the disk for the clean-up plan: sorted folder listings, item sizes under an
// entry budget, database side files and the rollout files of a session folder.
// Blocking; only reads, never follows a symbolic link into a folder, never fails
// (what cannot be read counts as absent or 0).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkspan::sessions::cleanup {

/// Folder entries one item's size walk may visit, shared by all its paths.
inline constexpr std::uint64_t kSizeWalkBudget = 200'000;
/// Rollout files collected per session folder at most.
inline constexpr std::size_t kMaxRolloutFiles = 200'000;
/// Folder levels below a session folder the rollout walk descends to.
inline constexpr int kRolloutDepth = 4;

/// One folder entry: its name and its own metadata (not following links), when readable.
struct DirEntry {
  std::string name;
  std::filesystem::path path;
  std::optional<struct stat> metadata;

  bool is_plain_file() const { return metadata && S_ISREG(metadata->st_mode); }
  bool is_folder() const { return metadata && S_ISDIR(metadata->st_mode); }
  bool is_link() const { return metadata && S_ISLNK(metadata->st_mode); }
};

/// Every readable entry of the folder, sorted by name (bytes); nothing when it cannot be opened.
std::vector<DirEntry> list_dir_sorted(const std::filesystem::path& folder);

/// The path as text for the user: invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

/// Own metadata of a path (links not followed), when readable.
std::optional<struct stat> link_metadata(const std::filesystem::path& path);

/// True when the path is a regular file itself (not a link to one).
bool is_plain_file(const std::filesystem::path& path);

/// The modification time of a path (links followed), when readable.
std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& path);
std::chrono::system_clock::time_point modification_time(const struct stat& metadata);

/// The file, then its "-wal", "-shm" and "-journal" files that exist as regular files.
std::vector<std::filesystem::path> with_side_files(const std::filesystem::path& file);

/// Total size of the paths: files count their length, folders their content (name order,
/// one unit of the shared budget per entry), links and unreadable paths 0.
std::uint64_t path_size(const std::vector<std::filesystem::path>& paths);

/// Sum of the lengths of the files (links followed); an unreadable path counts 0.
std::uint64_t files_size(const std::vector<std::filesystem::path>& paths);

/// The ".jsonl" and ".jsonl.zst" files below the folder, depth first in name order.
std::vector<std::filesystem::path> collect_rollout_files(const std::filesystem::path& folder);

}  // namespace larkspan::sessions::cleanup
