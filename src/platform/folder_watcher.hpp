// A recursive folder-change watcher (Linux stand-in for the desktop's folder events):
// inotify on every folder of a tree, new sub-folders watched as they appear. Calls
// its handler on the watcher's own thread for each batch of changes; the handler must
// be quick and must not block. Never follows a link into another tree.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/support/app_error.hpp"

namespace larkspan::platform {

class FolderWatcher {
 public:
  /// Called after a batch of changes somewhere below a watched folder.
  using Handler = std::function<void()>;

  /// Starts the watcher's thread; an error when inotify cannot be set up.
  static AppResult<std::unique_ptr<FolderWatcher>> create(Handler handler);
  /// Stops the thread and closes every watch.
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  /// Watches the folder and every folder below it, at most 8,192 folders per call's tree.
  AppResult<void> watch_recursive(const std::filesystem::path& folder);
  /// True once a folder was left unwatched because its tree had used up its share.
  bool truncated() const;

  struct State;

 private:
  explicit FolderWatcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace larkspan::platform
