// The tray (Linux stand-in for the notification-area icon): an in-memory model
// of the icon (id, tooltip) and its menu, kept in step with a snapshot of the
// proxy, provider, update, quota and error state every 5 s or on request, and
// shown on the desktop as a StatusNotifierItem when the session bus has a tray
// host; menu clicks become navigation requests for the user interface. Called by start-up,
// the updater, deep links and the shell stand-in commands. Never touches the
// database or settings on an async thread (snapshots are read on the blocking pool).
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/support/app_error.hpp"
#include "platform/status_notifier.hpp"

namespace larkspan::tray {

inline constexpr std::string_view kTrayId = "lk-dev";
inline constexpr std::string_view kTooltip = "Larkspan";

struct TrayQuotaWindow {
  bool shown = false;
  std::uint8_t percent = 0;
};
/// 5-hour, weekly and monthly windows, in that order.
using TrayQuotaSummary = std::array<TrayQuotaWindow, 3>;

/// 0 checking, 1 ready, 2 off, 3 needs attention.
using TrayConnectionStatus = std::uint8_t;

struct TraySnapshot {
  std::string language;
  std::optional<std::string> detail;
  std::optional<std::string> update_version;
  std::optional<TrayQuotaSummary> quota;
  bool has_recent_errors = false;
  TrayConnectionStatus status = 0;

  /// Equal as the menu shows them (a hidden window's percent is ignored).
  bool same_as(const TraySnapshot& other) const;
};

struct TrayTexts {
  std::string_view open_app;
  std::array<std::string_view, 4> status;
  std::string_view request_logs, recent_failed, usage, check_repair, settings, update_prefix, quota_prefix;
  std::array<std::string_view, 3> windows;
  std::string_view quit;
};
TrayTexts tray_texts(std::string_view language);

/// The menu model of a snapshot, in menu order, without separators: (id, label).
std::vector<std::pair<std::string, std::string>> build_tray_menu(const TraySnapshot& snapshot);

/// A quota window's remaining percent from its used percent (0..100, half away from zero).
std::uint8_t remaining_percent(double used_percent);

enum class TrayDestination { Logs, Usage, Doctor, Settings, Errors, Connect };
std::string_view destination_name(TrayDestination destination);

/// The pending navigation: one lock-guarded slot.
class TrayNavigationState {
 public:
  void store(TrayDestination destination);
  std::optional<TrayDestination> take();
  void clear();

 private:
  std::mutex mutex_;
  std::optional<TrayDestination> pending_;
};

/// One entry of the menu as it stands (separators included).
struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string label;
  bool separator() const { return id.empty(); }
};

struct TrayShortcut {
  std::string id;
  std::vector<std::string> anchors;
  std::string label;
  bool shown = false;
};

/// The menu: the entries as shown and the three shortcut items.
struct TrayMenu {
  std::vector<TrayMenuItem> items;
  std::vector<TrayShortcut> shortcuts;
};

/// The menu once built; empty until then. `desktop_item` shows it on the desktop (none
/// without a session bus).
class TrayMenuState {
 public:
  std::mutex mutex;
  std::optional<TrayMenu> menu;
  std::shared_ptr<platform::StatusNotifierTray> desktop_item;
};

/// Builds the menu of the initial snapshot (status "checking") into the state
/// and sets the tray-exists flag.
void create_tray(TrayMenuState& state, std::string_view language);
/// True once the tray exists.
bool tray_exists();

/// Shows the menu on the desktop as a StatusNotifierItem on the session bus, which a tray
/// host takes whenever one is there (connecting runs on the blocking pool); later menu
/// changes follow. `on_click` runs on the bus thread with the clicked id: it hands the
/// click on and never blocks. Nothing happens without a session bus.
void show_on_desktop(std::shared_ptr<TrayMenuState> state, platform::StatusNotifierTray::Click on_click);

/// Applies a changed snapshot to the menu: relabels, inserts and removes the
/// shortcut items. "Tray menu unavailable" when there is no menu.
AppResult<void> apply_snapshot(TrayMenuState& state, const TraySnapshot& snapshot);

/// The model as JSON: {"icon":{"id","tooltip","exists"},"items":[{"id","label"}|{"separator":true}...]}.
boost::json::value menu_model_json(TrayMenuState& state);

/// Where a snapshot's values come from (each may be empty: then absent / false).
struct TraySources {
  std::function<std::string()> language;
  /// (Codex's route ready, the takeover switched on), or the error of the status read.
  std::function<AppResult<std::pair<bool, bool>>()> codex_takeover;
  /// The current Codex provider's name, none, or the error of the lookup.
  std::function<AppResult<std::optional<std::string>>()> provider_name;
  std::function<std::optional<std::string>()> update_version;
  std::function<std::optional<TrayQuotaSummary>()> quota;
  /// Whether a failed or unfinished request was logged in the last 48 hours, or the error of the query.
  std::function<AppResult<bool>()> recent_errors;
};

/// One reading (blocking: run it on the blocking pool).
AppResult<TraySnapshot> read_tray_snapshot(const TraySources& sources);

/// Starts the refresh loop on the runtime: every 5 s or on request.
void start_refresh_loop(std::shared_ptr<TrayMenuState> state, TraySources sources);
/// Wakes the refresh loop early (one pending wake-up at most).
void request_tray_refresh();

/// A menu click: navigation, showing the window, or quitting.
void on_tray_menu_event(std::string_view id, TrayNavigationState& navigation,
                        const std::function<void()>& quit);

/// Brings the main window forward (headless: there is no window; nothing happens).
void show_main_window();

}  // namespace larkspan::tray
