#include "platform/status_notifier.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

namespace larkspan::platform {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kLocalKey = "status-notifier-item";

/// The item on one connection (bus thread only): what it shows, its menu ids and its
/// exported objects.
struct ItemState {
  sd_bus* bus = nullptr;
  TrayIdentity identity;
  std::vector<TrayEntry> menu;
  /// The dbusmenu id of each entry of `menu`, in order (0 is the root).
  std::vector<std::int32_t> entry_ids;
  /// Stable ids: an item keeps its id across changes, a separator is known by what follows it.
  std::map<std::string, std::int32_t, std::less<>> ids;
  std::int32_t next_id = 1;
  std::uint32_t revision = 1;
  std::string bus_name;
  StatusNotifierTray::Click on_click;
  std::shared_ptr<std::atomic<bool>> registered;
  sd_bus_slot* item_slot = nullptr;
  sd_bus_slot* menu_slot = nullptr;
  sd_bus_slot* name_slot = nullptr;
  std::unique_ptr<BusSignalMatch> watcher_owner;

  ~ItemState() {
    registered->store(false);
    for (sd_bus_slot* slot : {item_slot, menu_slot, name_slot}) {
      if (slot != nullptr) sd_bus_slot_unref(slot);
    }
    if (!bus_name.empty()) sd_bus_release_name_async(bus, nullptr, bus_name.c_str(), nullptr, nullptr);
  }

  void assign_ids() {
    entry_ids.clear();
    for (std::size_t i = 0; i < menu.size(); ++i) {
      std::string key = menu[i].id;
      if (key.empty()) {
        const auto next = std::find_if(menu.begin() + static_cast<std::ptrdiff_t>(i), menu.end(),
                                       [](const TrayEntry& e) { return !e.id.empty(); });
        key = "separator:" + (next == menu.end() ? std::to_string(i) : next->id);
      }
      auto [it, added] = ids.try_emplace(key, next_id);
      if (added) ++next_id;
      entry_ids.push_back(it->second);
    }
  }
  /// The entry of a dbusmenu id; none for the root or an unknown id.
  const TrayEntry* entry(std::int32_t id) const {
    for (std::size_t i = 0; i < entry_ids.size(); ++i) {
      if (entry_ids[i] == id) return &menu[i];
    }
    return nullptr;
  }
};

ItemState& state_of(void* userdata) { return *static_cast<ItemState*>(userdata); }

// ---- org.kde.StatusNotifierItem ----

int item_string(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void* userdata, sd_bus_error*) {
  const auto& s = state_of(userdata);
  const std::string_view name(property);
  std::string value;
  if (name == "Category") value = "ApplicationStatus";
  if (name == "Id") value = s.identity.id;
  if (name == "Title") value = s.identity.title;
  if (name == "Status") value = "Active";
  if (name == "IconName") value = s.identity.icon_name;
  return sd_bus_message_append(reply, "s", value.c_str());
}

int item_tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                 sd_bus_error*) {
  const auto& s = state_of(userdata);
  return sd_bus_message_append(reply, "(sa(iiay)ss)", s.identity.icon_name.c_str(), 0,
                               s.identity.tooltip.c_str(), "");
}

int item_is_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  // The menu opens on every click; the icon itself has no action.
  return sd_bus_message_append(reply, "b", 1);
}

int item_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "o", kMenuPath);
}

int item_window(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

int item_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "a(iiay)", 0);
}

int reply_nothing(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, ""); }

const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", item_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", item_tooltip, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", item_is_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", item_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", item_window, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", reply_nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", reply_nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", reply_nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", reply_nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// ---- com.canonical.dbusmenu ----

bool wanted(const std::vector<std::string>& names, std::string_view name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

int append_properties(sd_bus_message* m, const TrayEntry* entry, const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (entry == nullptr) {
    if (r >= 0 && wanted(names, "children-display")) {
      r = sd_bus_message_append(m, "{sv}", "children-display", "s", "submenu");
    }
  } else if (entry->id.empty()) {
    if (r >= 0 && wanted(names, "type")) r = sd_bus_message_append(m, "{sv}", "type", "s", "separator");
  } else {
    if (r >= 0 && wanted(names, "label"))
      r = sd_bus_message_append(m, "{sv}", "label", "s", entry->label.c_str());
    if (r >= 0 && wanted(names, "enabled")) r = sd_bus_message_append(m, "{sv}", "enabled", "b", 1);
    if (r >= 0 && wanted(names, "visible")) r = sd_bus_message_append(m, "{sv}", "visible", "b", 1);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

/// One layout node (ia{sv}av): an entry without children, or the root with every entry.
int append_node(sd_bus_message* m, const ItemState& s, std::int32_t id, bool with_children,
                const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = append_properties(m, id == 0 ? nullptr : s.entry(id), names);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  if (id == 0 && with_children) {
    for (const std::int32_t child : s.entry_ids) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = append_node(m, s, child, false, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

bool known(const ItemState& s, std::int32_t id) { return id == 0 || s.entry(id) != nullptr; }

std::vector<std::string> read_names(sd_bus_message* m, int& r) {
  char** strv = nullptr;
  r = sd_bus_message_read_strv(m, &strv);
  std::vector<std::string> names;
  for (char** it = strv; r >= 0 && it != nullptr && *it != nullptr; ++it) names.emplace_back(*it);
  for (char** it = strv; it != nullptr && *it != nullptr; ++it) std::free(*it);
  std::free(strv);
  return names;
}

int sd_reply_unknown_item(sd_bus_message* call, std::int32_t id) {
  return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

int menu_get_layout(sd_bus_message* call, void* userdata, sd_bus_error*) {
  const auto& s = state_of(userdata);
  std::int32_t parent = 0;
  std::int32_t depth = -1;
  int r = sd_bus_message_read(call, "ii", &parent, &depth);
  if (r < 0) return r;
  const auto names = read_names(call, r);
  if (r < 0) return r;
  if (!known(s, parent)) return sd_reply_unknown_item(call, parent);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "u", s.revision);
  if (r >= 0) r = append_node(reply, s, parent, depth != 0, names);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int menu_group_properties(sd_bus_message* call, void* userdata, sd_bus_error*) {
  const auto& s = state_of(userdata);
  const void* raw = nullptr;
  std::size_t size = 0;
  int r = sd_bus_message_read_array(call, 'i', &raw, &size);
  if (r < 0) return r;
  std::vector<std::int32_t> ids(size / sizeof(std::int32_t));
  if (!ids.empty()) std::memcpy(ids.data(), raw, ids.size() * sizeof(std::int32_t));
  const auto names = read_names(call, r);
  if (r < 0) return r;
  if (ids.empty()) ids = s.entry_ids;  // an empty list asks for every item
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (const std::int32_t id : ids) {
    if (!known(s, id)) continue;
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", id);
    if (r >= 0) r = append_properties(reply, id == 0 ? nullptr : s.entry(id), names);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int menu_get_property(sd_bus_message* call, void* userdata, sd_bus_error*) {
  const auto& s = state_of(userdata);
  std::int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(call, "is", &id, &name);
  if (r < 0) return r;
  const TrayEntry* entry = s.entry(id);
  if (entry == nullptr || entry->id.empty() || std::string_view(name) != "label") {
    return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "no property %s of menu item %d", name,
                                      id);
  }
  return sd_bus_reply_method_return(call, "v", "s", entry->label.c_str());
}

/// A clicked entry's id goes to the owner; other events (opened, hovered) are ignored.
void handle_event(const ItemState& s, std::int32_t id, std::string_view event) {
  if (event != "clicked") return;
  const TrayEntry* entry = s.entry(id);
  if (entry == nullptr || entry->id.empty() || !s.on_click) return;
  s.on_click(entry->id);
}

int menu_event(sd_bus_message* call, void* userdata, sd_bus_error*) {
  std::int32_t id = 0;
  const char* event = nullptr;
  std::uint32_t timestamp = 0;
  int r = sd_bus_message_read(call, "is", &id, &event);
  if (r >= 0) r = sd_bus_message_skip(call, "v");
  if (r >= 0) r = sd_bus_message_read(call, "u", &timestamp);
  if (r < 0) return r;
  handle_event(state_of(userdata), id, event);
  return sd_bus_reply_method_return(call, "");
}

int menu_event_group(sd_bus_message* call, void* userdata, sd_bus_error*) {
  int r = sd_bus_message_enter_container(call, 'a', "(isvu)");
  while (r >= 0 && sd_bus_message_enter_container(call, 'r', "isvu") > 0) {
    std::int32_t id = 0;
    const char* event = nullptr;
    std::uint32_t timestamp = 0;
    r = sd_bus_message_read(call, "is", &id, &event);
    if (r >= 0) r = sd_bus_message_skip(call, "v");
    if (r >= 0) r = sd_bus_message_read(call, "u", &timestamp);
    if (r >= 0) r = sd_bus_message_exit_container(call);
    if (r >= 0) handle_event(state_of(userdata), id, event);
  }
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "ai", 0);
}

int menu_about_to_show(sd_bus_message* call, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(call, "b", 0);
}

int menu_about_to_show_group(sd_bus_message* call, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(call, "aiai", 0, 0);
}

int menu_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  return sd_bus_message_append(reply, "u", 3u);
}

int menu_string(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                sd_bus_error*) {
  return sd_bus_message_append(reply, "s", std::string_view(property) == "TextDirection" ? "ltr" : "normal");
}

int menu_theme_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                    sd_bus_error*) {
  return sd_bus_message_append(reply, "as", 0);
}

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menu_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menu_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menu_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menu_theme_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menu_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menu_group_properties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", menu_get_property, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menu_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menu_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menu_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menu_about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

// ---- registration ----

void register_with_watcher(const std::shared_ptr<ItemState>& state) {
  std::weak_ptr<ItemState> weak = state;
  const std::string name = state->bus_name;
  bus_call_async(
      state->bus, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
      [name](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); },
      std::chrono::microseconds(kBusCallLimit),
      [weak](sd_bus_message* reply, const sd_bus_error* error) {
        auto state = weak.lock();
        if (!state) return;
        if (reply != nullptr) {
          state->registered->store(true);
          spdlog::info("[Tray] 托盘图标已在桌面登记: {}", state->bus_name);
        } else {
          state->registered->store(false);
          spdlog::debug("[Tray] 桌面没有托盘宿主: {}", bus_error_text(error));
        }
      });
}

int on_name_acquired(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& weak = *static_cast<std::weak_ptr<ItemState>*>(userdata);
  auto state = weak.lock();
  if (!state) return 0;
  if (const sd_bus_error* error = sd_bus_message_get_error(reply); error != nullptr) {
    spdlog::warn("[Tray] 无法取得托盘图标的总线名称: {}", bus_error_text(error));
    return 0;
  }
  register_with_watcher(state);
  return 0;
}

void delete_weak_state(void* userdata) { delete static_cast<std::weak_ptr<ItemState>*>(userdata); }

void start_item(BusContext& context, const std::shared_ptr<ItemState>& state) {
  sd_bus* bus = context.bus;
  state->bus = bus;
  int r =
      sd_bus_add_object_vtable(bus, &state->item_slot, kItemPath, kItemInterface, kItemVtable, state.get());
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus, &state->menu_slot, kMenuPath, kMenuInterface, kMenuVtable, state.get());
  }
  if (r < 0) {
    spdlog::warn("[Tray] 无法导出托盘图标: {}", std::strerror(-r));
    return;
  }
  std::weak_ptr<ItemState> weak = state;
  // A watcher that starts (or restarts) later takes the item then.
  const std::string rule = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'"
      ","
      "arg0='{}'",
      kWatcher);
  state->watcher_owner = BusSignalMatch::add_rule(bus, rule.c_str(), [weak](sd_bus_message* signal) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    auto state = weak.lock();
    if (!state || sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0) return;
    if (new_owner != nullptr && *new_owner != '\0') {
      register_with_watcher(state);
    } else {
      state->registered->store(false);
    }
  });
  auto* owned = new std::weak_ptr<ItemState>(weak);
  r = sd_bus_request_name_async(bus, &state->name_slot, state->bus_name.c_str(), 0, on_name_acquired, owned);
  if (r < 0) {
    delete owned;
    spdlog::warn("[Tray] 无法取得托盘图标的总线名称: {}", std::strerror(-r));
    return;
  }
  sd_bus_slot_set_destroy_callback(state->name_slot, delete_weak_state);
}

std::string next_bus_name() {
  static std::atomic<unsigned> counter{1};
  return fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), counter.fetch_add(1));
}

}  // namespace

std::shared_ptr<StatusNotifierTray> StatusNotifierTray::start(std::shared_ptr<SessionBus> bus,
                                                              TrayIdentity identity,
                                                              std::vector<TrayEntry> menu, Click on_click) {
  if (!bus) return nullptr;
  const std::string name = next_bus_name();
  std::string key(kLocalKey);
  key += ':';
  key += name;
  std::shared_ptr<StatusNotifierTray> tray(new StatusNotifierTray(bus, std::move(key)));
  auto registered = tray->registered_;
  const bool queued =
      bus->post([key = tray->key_, name, identity = std::move(identity), menu = std::move(menu),
                 on_click = std::move(on_click), registered](BusContext& context) mutable {
        auto state = std::make_shared<ItemState>();
        state->identity = std::move(identity);
        state->menu = std::move(menu);
        state->assign_ids();
        state->bus_name = name;
        state->on_click = std::move(on_click);
        state->registered = registered;
        state->bus = context.bus;
        context.locals[key] = state;
        start_item(context, state);
      });
  if (!queued) return nullptr;
  return tray;
}

StatusNotifierTray::~StatusNotifierTray() {
  bus_->post([key = key_](BusContext& context) { context.locals.erase(key); });
}

void StatusNotifierTray::set_menu(std::vector<TrayEntry> menu) {
  bus_->post([key = key_, menu = std::move(menu)](BusContext& context) mutable {
    auto found = context.locals.find(key);
    if (found == context.locals.end()) return;
    auto& state = *std::static_pointer_cast<ItemState>(found->second);
    const bool same =
        menu.size() == state.menu.size() &&
        std::equal(menu.begin(), menu.end(), state.menu.begin(),
                   [](const auto& a, const auto& b) { return a.id == b.id && a.label == b.label; });
    if (same) return;
    state.menu = std::move(menu);
    state.assign_ids();
    ++state.revision;
    sd_bus_emit_signal(context.bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", state.revision, 0);
  });
}

}  // namespace larkspan::platform
