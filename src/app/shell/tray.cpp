/*
 * Turns periodic readings of the program's state into a tray menu held in memory and mirrors that
 * menu to a desktop item when a session bus is present. create_tray builds the fixed entries;
 * after that the refresh loop reads a snapshot, compares it with the last one applied and, on a
 * difference, lets apply_snapshot edit the menu in place. TrayMenuState is shared by the loop, the
 * desktop start-up and the JSON reader, so its mutex covers each access to the menu and the
 * desktop item. Clicks travel the other way: an id becomes a destination in a one-place slot,
 * followed by an event without a payload.
 */
#include "app/shell/tray.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdlib>

#include "base/runtime/runtime.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/guarded.hpp"
#include "platform/desktop_identity.hpp"
#include "platform/session_bus.hpp"

namespace larkspan::tray {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::atomic<bool>& tray_exists_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

const TrayTexts kEnglish{"Open app",
                         {"Checking local connection…", "Local connection ready", "Local connection off",
                          "Local connection needs attention"},
                         "Request logs",
                         "Recent failed requests",
                         "Usage statistics",
                         "Check and repair",
                         "Settings",
                         "Update to ",
                         "ChatGPT quota left: ",
                         {"5h", "week", "month"},
                         "Quit"};
// Simplified Chinese is also the fallback of tray_texts, so a new language without its own table
// shows these texts.
const TrayTexts kSimplified{"打开应用",
                            {"检查连接中…", "本机连接正常", "本机连接未开", "本机连接待检"},
                            "请求日志",
                            "最近失败请求",
                            "使用统计",
                            "检查修复",
                            "设置",
                            "更新至 ",
                            "官方额度剩余：",
                            {"5 小时", "本周", "本月"},
                            "退出"};
const TrayTexts kTraditional{"開啟應用",
                             {"檢查連線中…", "本機連線正常", "本機連線未開", "本機連線待檢"},
                             "請求日誌",
                             "最近失敗請求",
                             "使用統計",
                             "檢查修復",
                             "設定",
                             "更新至 ",
                             "官方額度剩餘：",
                             {"5 小時", "本週", "本月"},
                             "退出"};
const TrayTexts kJapanese{
    "アプリを開く",
    {"ローカル接続を確認中…", "ローカル接続の準備完了", "ローカル接続はオフ", "ローカル接続の確認が必要"},
    "リクエストログ",
    "最近の失敗したリクエスト",
    "使用統計",
    "点検と修復",
    "設定",
    "更新: ",
    "ChatGPT の残り枠: ",
    {"5 時間", "今週", "今月"},
    "終了"};

/// Menu ids before which a separator stands.
bool separator_before(std::string_view id) {
  // Separators are placed once, when create_tray lays out the menu. None of these ids belongs to a
  // shortcut, so inserting or removing a shortcut later leaves the groups intact.
  return id == "connection_status" || id == "logs" || id == "doctor" || id == "quit";
}

std::vector<TrayShortcut> placement_table() {
  // The order of the rows matters twice: create_tray labels them by index, and apply_snapshot
  // inserts them in this order. Anchors are tried from left to right and the item goes right after
  // the first one present. With quota and update both wanted, quota lands after connection_status
  // and update after quota; without quota, update follows connection_status itself.
  return {{"official_quota", {"connection_status"}, "", false},
          {"update", {"official_quota", "connection_status"}, "", false},
          {"errors", {"logs"}, "", false}};
}

/// The menu as the desktop item shows it (separators as entries without an id).
std::vector<platform::TrayEntry> desktop_entries(const TrayMenu& menu) {
  // Copies ids and labels, so the result stays valid once the menu changes. Callers hold the
  // state's mutex while it runs.
  std::vector<platform::TrayEntry> entries;
  entries.reserve(menu.items.size());
  for (const auto& item : menu.items) entries.push_back({item.id, item.label});
  return entries;
}

// Must name the same ids as placement_table: apply_snapshot uses it to send a label to the
// shortcut record instead of straight to a menu entry.
bool is_shortcut(std::string_view id) { return id == "official_quota" || id == "update" || id == "errors"; }

/// The early-refresh wake-up of the running loop (strand, timer, pending flag).
struct RefreshWake {
  // The timer is constructed from the strand, so the strand has to be declared, and thereby
  // initialised, before it. Completions of the timer then run on that strand.
  explicit RefreshWake(asio::strand<asio::any_io_executor> s) : strand(std::move(s)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
};

/// The running refresh loop's wake-up (none before the loop starts).
Guarded<std::shared_ptr<RefreshWake>>& wake_slot() {
  return process_wide<struct TrayRefreshWakeTag, std::shared_ptr<RefreshWake>>();
}
std::atomic<bool>& pending_refresh() {
  // One flag, not a counter: ten requests during one reading lead to a single further reading.
  static std::atomic<bool> pending{false};
  return pending;
}

asio::awaitable<void> refresh_loop(std::shared_ptr<TrayMenuState> state, TraySources sources,
                                   std::shared_ptr<RefreshWake> wake) {
  // The last snapshot that reached the menu. It is replaced only after apply_snapshot succeeded,
  // so a failed application is tried again in the next round even if nothing has changed since.
  std::optional<TraySnapshot> previous;
  for (;;) {
    // The reading touches the database and settings, and parses Codex's whole file when it
    // changed while taken over: it runs on the threads for work on that file, whose two
    // allocator arenas keep what such a parse frees, instead of leaving it in the arena of
    // whichever blocking-pool thread ran it (every pool thread would in time keep the better
    // part of one parse).
    // None when the task itself failed (logged here).
    std::optional<AppResult<TraySnapshot>> snapshot;
    // Capturing the sources by reference works because this coroutine is suspended at the co_await
    // below until the reading ends, which keeps its parameters alive.
    auto read = [&sources]() -> asio::awaitable<AppResult<TraySnapshot>> {
      co_return read_tray_snapshot(sources);
    };
    // An exception thrown by a source comes back through the co_await. It is caught here because
    // leaving this coroutine would end the refreshes for the rest of the run.
    try {
      const auto pool = runtime::file_edit_threads().get_executor();
      snapshot = co_await asio::co_spawn(pool, read, asio::use_awaitable);
    } catch (const std::exception& e) {
      spdlog::warn("读取托盘状态任务失败: {}", e.what());
    }
    if (snapshot && !*snapshot) {
      spdlog::warn("读取托盘状态失败: {}", snapshot->error().display());
    } else if (snapshot && (!previous || !previous->same_as(**snapshot))) {
      if (auto applied = apply_snapshot(*state, **snapshot); applied) {
        previous = std::move(**snapshot);
      } else {
        spdlog::warn("刷新托盘菜单失败: {}", applied.error().display());
      }
    }
    // Wait 5 s or for a refresh request, whichever comes first.
    if (!pending_refresh().exchange(false)) {
      wake->timer.expires_after(5s);
      // Cancelling the timer completes this wait with an error code; as_tuple returns it as a
      // value, where plain use_awaitable would throw. Both ends of the wait lead to a new reading,
      // which also answers the pending request, so the flag is cleared afterwards.
      co_await wake->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      pending_refresh().store(false);
    }
  }
}

}  // namespace

bool TraySnapshot::same_as(const TraySnapshot& other) const {
  if (status != other.status || has_recent_errors != other.has_recent_errors || language != other.language ||
      detail != other.detail || update_version != other.update_version ||
      quota.has_value() != other.quota.has_value()) {
    return false;
  }
  // Both sides agree on having a quota by now, so the other one can be dereferenced below without
  // a test of its own.
  if (!quota) return true;
  for (std::size_t i = 0; i < quota->size(); ++i) {
    const auto& a = (*quota)[i];
    const auto& b = (*other.quota)[i];
    // Windows {hidden, 10} and {hidden, 90} count as equal, while {shown, 10} and {shown, 11}
    // differ and cause an update.
    if (a.shown != b.shown || (a.shown && a.percent != b.percent)) return false;
  }
  return true;
}

TrayTexts tray_texts(std::string_view language) {
  // Tags are matched exactly, so "zh", an empty string or "en-US" all end at the Simplified
  // Chinese table.
  if (language == "en") return kEnglish;
  if (language == "ja") return kJapanese;
  if (language == "zh-TW") return kTraditional;
  return kSimplified;
}

std::vector<std::pair<std::string, std::string>> build_tray_menu(const TraySnapshot& snapshot) {
  // Optional entries are left out of the model when their value is absent, and apply_snapshot
  // reads that absence as the order to hide the shortcut. The ids used here must therefore match
  // those of placement_table.
  const TrayTexts t = tray_texts(snapshot.language);
  std::vector<std::pair<std::string, std::string>> model;
  model.emplace_back("show_main", t.open_app);
  // The status indexes a table of four texts; a value above 3 is shown as "needs attention"
  // instead of reading past the end.
  std::string status(t.status[std::min<std::size_t>(snapshot.status, 3)]);
  if (snapshot.detail) status += " · " + *snapshot.detail;
  model.emplace_back("connection_status", std::move(status));
  if (snapshot.quota) {
    std::string parts;
    for (std::size_t i = 0; i < snapshot.quota->size(); ++i) {
      const auto& window = (*snapshot.quota)[i];
      if (!window.shown) continue;
      // With 5h at 80, week hidden and month at 40, the English label becomes "ChatGPT quota left:
      // 5h 80% · month 40%". If no window is shown, the text stays empty and the entry is omitted.
      if (!parts.empty()) parts += " · ";
      parts += fmt::format("{} {}%", t.windows[i], window.percent);
    }
    if (!parts.empty()) model.emplace_back("official_quota", std::string(t.quota_prefix) + parts);
  }
  if (snapshot.update_version)
    model.emplace_back("update", std::string(t.update_prefix) + *snapshot.update_version);
  model.emplace_back("logs", t.request_logs);
  if (snapshot.has_recent_errors) model.emplace_back("errors", t.recent_failed);
  model.emplace_back("usage", t.usage);
  model.emplace_back("doctor", t.check_repair);
  model.emplace_back("settings", t.settings);
  model.emplace_back("quit", t.quit);
  return model;
}

std::uint8_t remaining_percent(double used_percent) {
  // A use of 37.5 leaves 62.5, which rounds to 63. A use of 120 gives 0 and a negative use gives
  // 100, so the result fits the unsigned byte.
  double left = std::clamp(100.0 - used_percent, 0.0, 100.0);
  left = std::round(left);  // half away from zero
  return static_cast<std::uint8_t>(std::clamp(left, 0.0, 100.0));
}

std::string_view destination_name(TrayDestination destination) {
  switch (destination) {
    case TrayDestination::Logs:
      return "logs";
    case TrayDestination::Usage:
      return "usage";
    case TrayDestination::Doctor:
      return "doctor";
    case TrayDestination::Settings:
      return "settings";
    case TrayDestination::Errors:
      return "errors";
    case TrayDestination::Connect:
      return "connect";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "settings";
}

void TrayNavigationState::store(TrayDestination destination) {
  std::lock_guard lock(mutex_);
  // A newer click replaces one that has not been taken yet; clicks are not queued.
  pending_ = destination;
}
std::optional<TrayDestination> TrayNavigationState::take() {
  std::lock_guard lock(mutex_);
  // Reading and emptying under one lock hands a destination to one caller only, even if two ask at
  // the same time.
  auto out = pending_;
  pending_.reset();
  return out;
}
void TrayNavigationState::clear() {
  std::lock_guard lock(mutex_);
  pending_.reset();
}

void create_tray(TrayMenuState& state, std::string_view language) {
  // The default snapshot has no quota, update or errors, so the first menu consists of the fixed
  // entries and their separators, eleven items in all, with the status text for 0.
  TraySnapshot initial;
  initial.language = std::string(language);
  TrayMenu menu;
  menu.shortcuts = placement_table();
  const TrayTexts t = tray_texts(language);
  // The indexes follow the rows of placement_table. These are provisional labels, which
  // apply_snapshot overwrites with the full text before it shows a shortcut.
  menu.shortcuts[0].label = std::string(t.quota_prefix);
  menu.shortcuts[1].label = std::string(t.update_prefix);
  menu.shortcuts[2].label = std::string(t.recent_failed);
  for (auto& [id, label] : build_tray_menu(initial)) {
    if (separator_before(id)) menu.items.push_back({});
    for (auto& shortcut : menu.shortcuts) {
      if (shortcut.id == id) {
        shortcut.label = label;
        shortcut.shown = true;
      }
    }
    menu.items.push_back({id, label});
  }
  {
    std::lock_guard lock(state.mutex);
    state.menu = std::move(menu);
  }
  // Set after the menu is stored, so code that sees the flag can count on a menu being there.
  tray_exists_flag().store(true);
}

bool tray_exists() { return tray_exists_flag().load(); }

void show_on_desktop(std::shared_ptr<TrayMenuState> state, platform::StatusNotifierTray::Click on_click) {
  if (const char* address = std::getenv(platform::kBusAddressVariable);
      address == nullptr || *address == '\0') {
    return;
  }
  // Connecting to the bus blocks, hence the posted task. It owns a share of the state and so can
  // outlast the caller.
  asio::post(runtime::blocking_pool(), [state = std::move(state), on_click = std::move(on_click)]() mutable {
    auto bus = platform::desktop_session_bus();
    if (!bus) return;
    std::vector<platform::TrayEntry> entries;
    {
      // The lock is held for the copy alone; keeping it while the item starts would hold up the
      // refresh loop for as long as the bus takes.
      std::lock_guard lock(state->mutex);
      if (state->menu) entries = desktop_entries(*state->menu);
    }
    auto item =
        platform::StatusNotifierTray::start(bus,
                                            {std::string(kTrayId), std::string(kTooltip),
                                             std::string(kTooltip), std::string(platform::kDesktopIconName)},
                                            std::move(entries), std::move(on_click));
    if (!item) return;
    // Held across both the catch-up and the store. apply_snapshot can then run before, and be
    // covered by set_menu, or after, and find the item, but not between the two.
    std::lock_guard lock(state->mutex);
    // A refresh that ran meanwhile did not reach the new item: bring it up to date.
    if (state->menu) item->set_menu(desktop_entries(*state->menu));
    state->desktop_item = std::move(item);
  });
}

AppResult<void> apply_snapshot(TrayMenuState& state, const TraySnapshot& snapshot) {
  std::lock_guard lock(state.mutex);
  if (!state.menu) return fail(AppError::msg("Tray menu unavailable"));
  TrayMenu& menu = *state.menu;
  const auto model = build_tray_menu(snapshot);
  // a. labels
  for (const auto& [id, label] : model) {
    // Fixed entries are relabelled directly. A shortcut may have no entry at present, so its text
    // goes into its record first and is copied to the entry, if there is one, by the loop further
    // down.
    bool fixed = false;
    for (auto& item : menu.items) {
      if (item.id == id && !is_shortcut(id)) {
        item.label = label;
        fixed = true;
      }
    }
    if (fixed) continue;
    for (auto& shortcut : menu.shortcuts) {
      if (shortcut.id == id) shortcut.label = label;
    }
  }
  for (auto& item : menu.items) {
    for (const auto& shortcut : menu.shortcuts) {
      if (item.id == shortcut.id) item.label = shortcut.label;
    }
  }
  // b. shortcuts in placement order
  for (auto& shortcut : menu.shortcuts) {
    const bool wanted =
        std::any_of(model.begin(), model.end(), [&](const auto& m) { return m.first == shortcut.id; });
    if (wanted && !shortcut.shown) {
      // The position is searched anew for each shortcut, since an insertion or removal invalidates
      // earlier iterators. Without an anchor in the menu the item goes to the end.
      auto at = menu.items.end();
      for (const auto& anchor : shortcut.anchors) {
        auto found =
            std::find_if(menu.items.begin(), menu.items.end(), [&](const auto& i) { return i.id == anchor; });
        if (found != menu.items.end()) {
          at = found + 1;
          break;
        }
      }
      menu.items.insert(at, TrayMenuItem{shortcut.id, shortcut.label});
      shortcut.shown = true;
      spdlog::info("[Tray] {} shortcut {} in place", shortcut.id, "shown");
    } else if (!wanted && shortcut.shown) {
      std::erase_if(menu.items, [&](const TrayMenuItem& i) { return i.id == shortcut.id; });
      shortcut.shown = false;
      spdlog::info("[Tray] {} shortcut {} in place", shortcut.id, "hidden");
    }
  }
  // The whole menu is handed over under the lock, so the desktop item receives changes in the
  // order in which they were applied.
  if (state.desktop_item) state.desktop_item->set_menu(desktop_entries(menu));
  return {};
}

boost::json::value menu_model_json(TrayMenuState& state) {
  boost::json::object icon;
  icon["id"] = kTrayId;
  icon["tooltip"] = kTooltip;
  icon["exists"] = tray_exists();
  boost::json::array items;
  {
    std::lock_guard lock(state.mutex);
    // Before create_tray has run, the reply still has its icon part, with an empty list of items.
    if (state.menu) {
      for (const auto& item : state.menu->items) {
        boost::json::object entry;
        if (item.separator()) {
          entry["separator"] = true;
        } else {
          entry["id"] = item.id;
          entry["label"] = item.label;
        }
        items.push_back(std::move(entry));
      }
    }
  }
  boost::json::object out;
  out["icon"] = std::move(icon);
  out["items"] = std::move(items);
  return out;
}

AppResult<TraySnapshot> read_tray_snapshot(const TraySources& sources) {
  TraySnapshot snapshot;
  snapshot.language = sources.language ? sources.language() : std::string("zh");
  if (sources.codex_takeover) {
    auto takeover = sources.codex_takeover();
    if (!takeover) {
      // A failed takeover reading is itself something to show, so it becomes status 3. Failures of
      // the provider or error lookups below end the reading instead, and the menu keeps its last
      // state.
      snapshot.status = 3;
    } else {
      // A ready route wins: (true, any) gives 1, (false, true) gives 3 because the takeover is on
      // but not ready, and (false, false) gives 2.
      snapshot.status = takeover->first ? 1 : takeover->second ? 3 : 2;
    }
  } else {
    snapshot.status = 2;
  }
  if (sources.provider_name) {
    auto name = sources.provider_name();
    if (!name) return fail(name.error());
    snapshot.detail = std::move(*name);
  }
  if (sources.update_version) snapshot.update_version = sources.update_version();
  if (sources.quota) snapshot.quota = sources.quota();
  if (snapshot.quota &&
      std::none_of(snapshot.quota->begin(), snapshot.quota->end(), [](const auto& w) { return w.shown; })) {
    // A quota with no shown window becomes no quota, so same_as does not report a change between
    // two forms that look alike in the menu.
    snapshot.quota.reset();
  }
  if (sources.recent_errors) {
    auto errors = sources.recent_errors();
    if (!errors) return fail(errors.error());
    snapshot.has_recent_errors = *errors;
  }
  return snapshot;
}

void start_refresh_loop(std::shared_ptr<TrayMenuState> state, TraySources sources) {
  // Testing and filling the slot happen in one update, so of two simultaneous calls one starts the
  // loop. The other gets null, and its state and sources are dropped.
  auto wake = wake_slot().update([](std::shared_ptr<RefreshWake>& slot) -> std::shared_ptr<RefreshWake> {
    if (slot) return nullptr;  // the loop runs already
    slot = std::make_shared<RefreshWake>(asio::make_strand(runtime::executor()));
    return slot;
  });
  if (!wake) return;
  asio::co_spawn(wake->strand, refresh_loop(std::move(state), std::move(sources), wake), asio::detached);
}

void request_tray_refresh() {
  // The flag goes up before the cancel. If the loop is reading, no wait exists to cancel and the
  // flag alone carries the request; it also survives until a loop that has not started yet.
  pending_refresh().store(true);
  const auto wake = wake_slot().get();
  // The cancel is posted to the loop's strand because a timer must not be used from two threads at
  // once. It also cannot slip in between the loop's flag test and its wait, as both run on that
  // strand without a pause.
  if (wake) asio::post(wake->strand, [wake] { wake->timer.cancel(); });
}

void on_tray_menu_event(std::string_view id, TrayNavigationState& navigation,
                        const std::function<void()>& quit) {
  std::optional<TrayDestination> destination;
  if (id == "show_main") {
    // Opening the window by itself drops an older destination, so a click that was not yet taken
    // does not redirect it.
    navigation.clear();
    show_main_window();
    return;
  }
  if (id == "quit") {
    if (quit) quit();
    return;
  }
  // A known id with nothing to do here; returning early keeps it out of the warning for unhandled
  // ids.
  if (id == "recover_interface") return;
  if (id == "connection_status" || id == "doctor")
    destination = TrayDestination::Doctor;
  else if (id == "official_quota")
    destination = TrayDestination::Connect;
  else if (id == "update" || id == "settings")
    destination = TrayDestination::Settings;
  else if (id == "logs")
    destination = TrayDestination::Logs;
  else if (id == "errors")
    destination = TrayDestination::Errors;
  else if (id == "usage")
    destination = TrayDestination::Usage;
  if (!destination) {
    spdlog::warn("未处理的菜单事件: {}", id);
    return;
  }
  // Stored before the event goes out: the event carries null, so a listener that reacts at once
  // has to find the destination in the slot.
  navigation.store(*destination);
  show_main_window();
  emit_event("tray-navigate", nullptr);
}

void show_main_window() { spdlog::debug("[Tray] 无窗口运行，忽略显示主窗口"); }

}  // namespace larkspan::tray
