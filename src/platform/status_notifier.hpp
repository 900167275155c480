// The tray icon on a Linux desktop: a StatusNotifierItem (org.kde.StatusNotifierItem)
// with its menu exported over com.canonical.dbusmenu, registered with the desktop's
// StatusNotifierWatcher whenever one is on the session bus (at start or later). The
// menu is a flat list of text items and separators named by id; a click reaches the
// owner by id. Called by the tray; its bus work runs on the bus thread only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/session_bus.hpp"

namespace larkspan::platform {

/// One menu entry: a text item, or a separator when `id` is empty.
struct TrayEntry {
  std::string id;
  std::string label;
};

struct TrayIdentity {
  std::string id;
  std::string title;
  std::string tooltip;
  std::string icon_name;
};

class StatusNotifierTray {
 public:
  /// Runs on the bus thread with a clicked item's id: hand the work on, never block.
  using Click = std::function<void(const std::string& id)>;

  /// Exports the item and its menu on `bus` and registers it with the watcher once there
  /// is one. None when the bus refused the job.
  static std::shared_ptr<StatusNotifierTray> start(std::shared_ptr<SessionBus> bus, TrayIdentity identity,
                                                   std::vector<TrayEntry> menu, Click on_click);
  ~StatusNotifierTray();
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  /// Replaces the menu; the desktop is told when it changed.
  void set_menu(std::vector<TrayEntry> menu);
  /// True while a watcher has taken the item.
  bool registered() const { return registered_->load(); }

 private:
  StatusNotifierTray(std::shared_ptr<SessionBus> bus, std::string key)
      : bus_(std::move(bus)), key_(std::move(key)) {}

  std::shared_ptr<SessionBus> bus_;
  std::string key_;
  std::shared_ptr<std::atomic<bool>> registered_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace larkspan::platform
