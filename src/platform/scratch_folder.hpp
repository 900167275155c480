// Scratch folders for the runs of outside command-line agents (a local CLI task, the quota
// check of the capability scan): a fresh ".tmp" + 6 characters folder in the system's
// temporary folder, owner-only whatever the umask, removed with everything in it when its
// handle drops. A run killed before it could clean up leaves its folder behind, so each
// folder holds a marker naming the process that made it, and a start removes the folders
// whose process is gone. Nothing else in the temporary folder is touched: a folder goes only
// when it is a real directory of this user with the marker as a regular file in it, naming a
// process that no longer runs. Blocking.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace larkspan::platform {

/// The marker's name inside a scratch folder; it holds "{pid} {start time}\n", the start
/// time as the kernel counts it for that process (/proc/{pid}/stat).
inline constexpr std::string_view kScratchMarkerName = ".larkspan-run";

class ScratchFolder {
 public:
  /// A new folder with its marker, or the error text.
  static std::expected<ScratchFolder, std::string> create();
  ScratchFolder(ScratchFolder&& other) noexcept;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  /// Removes the folder and everything in it.
  ~ScratchFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

/// Removes the scratch folders that runs of this user left in `temp_dir` (the system's
/// temporary folder when empty) and whose process is gone; how many went.
std::size_t remove_left_scratch_folders(const std::filesystem::path& temp_dir = {});

}  // namespace larkspan::platform
