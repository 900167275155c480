/*
 * Turns inotify events from whole folder trees into plain handler calls, read by one background
 * thread. After create has opened the descriptors and started that thread, watch_recursive walks a
 * tree on the caller's thread, while the reader thread adds folders that appear later. Both go
 * through add_tree, so one mutex guards the folder map and the counts of each root. The destructor
 * signals the stop descriptor and joins the thread before the state goes away.
 */
#include "platform/folder_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/support/unique_fd.hpp"

namespace larkspan::platform {
namespace fs = std::filesystem;

namespace {

// The last two are flags, not events: IN_ONLYDIR makes adding a watch fail for anything but a
// folder, and IN_DONT_FOLLOW keeps a link from being resolved.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                  IN_DONT_FOLLOW;
/// Folders watched below one root at most (a runaway tree never exhausts the watches);
/// every root has its own share.
constexpr std::size_t kMaxWatches = 8'192;
constexpr int kMaxDepth = 32;

}  // namespace

struct FolderWatcher::State {
  UniqueFd inotify;
  UniqueFd stop;
  Handler handler;
  std::mutex mutex;
  struct Watched {
    fs::path folder;
    std::size_t root = 0;  // index into `per_root`
  };
  std::unordered_map<int, Watched> folders;  // watch descriptor -> folder
  std::vector<std::size_t> per_root;         // watches of each root
  std::atomic<bool> truncated{false};
  std::thread thread;

  /// Adds a watch on the folder and the folders below it, within the root's share; the
  /// first error of the root.
  AppResult<void> add_tree(const fs::path& folder, int depth, std::size_t root) {
    {
      std::lock_guard lock(mutex);
      if (per_root[root] >= kMaxWatches) {
        // A used-up share is not an error: with 8,192 folders counted, the next one is skipped,
        // the flag is set and the call succeeds.
        truncated.store(true);
        return {};
      }
    }
    const int wd = ::inotify_add_watch(inotify.get(), folder.c_str(), kEvents);
    if (wd < 0) return fail(AppError::msg(std::string(std::strerror(errno))));
    {
      std::lock_guard lock(mutex);
      // inotify gives a folder it already watches the same descriptor again, so the first entry
      // stays and the count rises only for a new one.
      auto [slot, added] = folders.try_emplace(wd, Watched{folder, root});
      if (added) ++per_root[root];
    }
    if (depth >= kMaxDepth) return {};
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code status_ec;
      // symlink_status judges the link itself, so a link to a folder is not entered. An error
      // below the root is dropped and the walk goes on with the next entry.
      if (fs::is_directory(it->symlink_status(status_ec))) (void)add_tree(it->path(), depth + 1, root);
    }
    return {};
  }

  void run() {
    alignas(inotify_event) char buffer[16 * 1024];
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const auto n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in length: len covers the name with its padding, so a 16-byte header with
        // len 16 moves on by 32 bytes.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
          // The entry is copied out so that the lock is free again before add_tree, which takes
          // the same non-recursive mutex.
          std::optional<Watched> parent;
          {
            std::lock_guard lock(mutex);
            auto found = folders.find(event->wd);
            if (found != folders.end()) parent = found->second;
          }
          if (parent) (void)add_tree(parent->folder / event->name, 1, parent->root);
        }
        // The kernel sends IN_IGNORED once a watch is gone, for example after its folder was
        // deleted; the root gets that place in its share back.
        if (event->mask & IN_IGNORED) {
          std::lock_guard lock(mutex);
          if (auto found = folders.find(event->wd); found != folders.end()) {
            --per_root[found->second.root];
            folders.erase(found);
          }
        }
      }
      if (handler) handler();
    }
  }
};

FolderWatcher::FolderWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

AppResult<std::unique_ptr<FolderWatcher>> FolderWatcher::create(Handler handler) {
  auto state = std::make_shared<State>();
  state->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->inotify) return fail(AppError::msg(std::string(std::strerror(errno))));
  state->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop) return fail(AppError::msg(std::string(std::strerror(errno))));
  state->handler = std::move(handler);
  // Started last, because the thread reads the descriptors and the handler without a lock. It
  // holds a plain pointer, which the join in the destructor keeps valid.
  state->thread = std::thread([raw = state.get()] { raw->run(); });
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(state)));
}

FolderWatcher::~FolderWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(state_->stop.get(), &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

AppResult<void> FolderWatcher::watch_recursive(const fs::path& folder) {
  std::size_t root = 0;
  {
    std::lock_guard lock(state_->mutex);
    root = state_->per_root.size();
    state_->per_root.push_back(0);
  }
  return state_->add_tree(folder, 0, root);
}

bool FolderWatcher::truncated() const { return state_->truncated.load(); }

}  // namespace larkspan::platform
