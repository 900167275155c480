// Launch at login: the program's own login item ("Larkspan") and the items two
// earlier programs may have left ("Quillmere", "Fennick"), kept as XDG autostart
// entries, and the `launchOnStartup` setting kept in line with the own item.
// Called by start-up's one-time migrations; never re-creates an old item.
#pragma once

#include "base/support/app_error.hpp"

namespace larkspan::auto_launch {

/// 0 own ("Larkspan"), 1 earlier name ("Quillmere"), 2 upstream ("Fennick").
using ItemKind = int;

AppResult<bool> check_state(ItemKind kind);
AppResult<void> enable_item(ItemKind kind);
AppResult<void> disable(ItemKind kind);
/// Creates the own item.
AppResult<void> enable();
/// Makes sure the own item exists and `launchOnStartup` is true; undoes a new
/// item when the setting cannot be saved.
AppResult<void> migrate_login_item();
/// Stores `launchOnStartup` = true, or "无法保存 Larkspan 开机自启设置".
AppResult<void> save_launch_on_startup();

}  // namespace larkspan::auto_launch
