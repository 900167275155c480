/*
 * Walks folders with opendir, readdir and lstat and turns what it finds into sorted entries, byte
 * totals and lists of session files. sorted_names does the raw reading for both recursive walks:
 * add_path_size calls it directly, while collect_rollouts goes through list_dir_sorted, which adds
 * lstat metadata to each name. The recursive helpers keep their state in references passed down
 * from path_size and collect_rollout_files, so the budget and the file cap hold for a whole walk,
 * not per folder.
 */
#include "sessions/cleanup/disk_walk.hpp"

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "base/support/text.hpp"

namespace larkspan::sessions::cleanup {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

/// Names of the folder's entries ("." and ".." left out), in name order.
std::vector<std::string> sorted_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // readdir gives no fixed order; sorting makes it repeatable which entries are reached before the
  // budget or the cap runs out.
  std::sort(names.begin(), names.end());
  return names;
}

/// Adds the size of one path to `total`, spending the budget on folder entries.
void add_path_size(const fs::path& path, std::uint64_t& budget, std::uint64_t& total) {
  const auto metadata = link_metadata(path);
  // Skipping links also keeps a link to a parent folder from sending the recursion round in
  // circles.
  if (!metadata || S_ISLNK(metadata->st_mode)) return;
  if (!S_ISDIR(metadata->st_mode)) {
    total += static_cast<std::uint64_t>(metadata->st_size);
    return;
  }
  for (const auto& name : sorted_names(path)) {
    // Paid before the entry is sized, so once the budget is spent the total stops growing: with 2
    // units left, a folder of files a, b and c adds a and b.
    if (budget == 0) return;
    --budget;
    add_path_size(path / name, budget, total);
  }
}

void collect_rollouts(const fs::path& folder, int level, std::vector<fs::path>& out) {
  for (const auto& entry : list_dir_sorted(folder)) {
    if (out.size() >= kMaxRolloutFiles) return;
    if (entry.is_folder()) {
      // The starting folder is level 0 and the test precedes the step, so folders at level 4 are
      // still read but their subfolders are not.
      if (level < kRolloutDepth) collect_rollouts(entry.path, level + 1, out);
    } else if (entry.is_plain_file() &&
               (entry.name.ends_with(".jsonl") || entry.name.ends_with(".jsonl.zst"))) {
      out.push_back(entry.path);
    }
  }
}

}  // namespace

std::string display_path(const fs::path& path) { return text::lossy_utf8(path.string()); }

std::optional<struct stat> link_metadata(const fs::path& path) {
  struct stat metadata {};
  if (::lstat(path.c_str(), &metadata) != 0) return std::nullopt;
  return metadata;
}

bool is_plain_file(const fs::path& path) {
  const auto metadata = link_metadata(path);
  return metadata && S_ISREG(metadata->st_mode);
}

std::chrono::system_clock::time_point modification_time(const struct stat& metadata) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(metadata.st_mtim.tv_sec) +
          std::chrono::nanoseconds(metadata.st_mtim.tv_nsec)));
}

std::optional<std::chrono::system_clock::time_point> modification_time(const fs::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return std::nullopt;
  return modification_time(metadata);
}

std::vector<DirEntry> list_dir_sorted(const fs::path& folder) {
  std::vector<DirEntry> entries;
  for (auto& name : sorted_names(folder)) {
    DirEntry entry;
    entry.path = folder / name;
    entry.metadata = link_metadata(entry.path);
    // Moved last, because the path above is built from the name.
    entry.name = std::move(name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<fs::path> with_side_files(const fs::path& file) {
  std::vector<fs::path> paths{file};
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path side = file;
    // += appends to the file name itself, without a separator: x.db becomes x.db-wal.
    side += suffix;
    if (is_plain_file(side)) paths.push_back(std::move(side));
  }
  return paths;
}

std::uint64_t path_size(const std::vector<fs::path>& paths) {
  std::uint64_t budget = kSizeWalkBudget;
  std::uint64_t total = 0;
  for (const auto& path : paths) add_path_size(path, budget, total);
  return total;
}

std::uint64_t files_size(const std::vector<fs::path>& paths) {
  std::uint64_t total = 0;
  for (const auto& path : paths) {
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) == 0) total += static_cast<std::uint64_t>(metadata.st_size);
  }
  return total;
}

std::vector<fs::path> collect_rollout_files(const fs::path& folder) {
  std::vector<fs::path> files;
  collect_rollouts(folder, 0, files);
  return files;
}

}  // namespace larkspan::sessions::cleanup
