// The settings store: the one process-wide AppSettings copy behind a read-write
// lock, loaded from `settings.json` on first use (and again when the data folder
// is another one) and changed only through the
// update sequence (clone, change, normalise, save, replace on success). Never
// writes the file from the load, never logs a credential.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/support/app_error.hpp"
#include "settings/app_settings.hpp"

namespace larkspan::settings {

/// `settings.json` in the current data folder.
std::filesystem::path get_settings_path();

/// A full copy of the settings (loads them on first use). Never fails.
AppSettings get_app_settings();

/// Writes a record to `settings.json` (normalised, credentials protected, two-space
/// indentation, mode 0600). Refused with `settings.unreadable_not_saved` when the
/// file could not be read at start. Does not touch the in-memory copy.
AppResult<void> save_app_settings(const AppSettings& settings);

/// Copies the bytes read from an unusable settings file to
/// `<file>.unreadable-<UTC stamp>` beside it and logs one warning. Never fails.
/// (When the load cannot make this copy, saving stays disabled for the run, so the
/// file is never overwritten while it holds the only copy of its content.)
void back_up_unreadable_file(const std::filesystem::path& path, std::string_view reason,
                             std::string_view error, std::string_view bytes);

/// The update sequence every setter uses: under the write lock, apply `change` to a
/// clone, normalise and save it, and keep it only when the save succeeded. `change`
/// must not call back into the settings store (the lock is held): read what it needs
/// first. A settings call made inside it on the same thread is a fault of the caller
/// that builds with assertions stop at; the others log it, serve a read from the stored
/// record and refuse an update, without asking for the lock again.
AppResult<void> update_app_settings(const std::function<void(AppSettings&)>& change);

/// Runs `read` on the stored record under the read lock (for short single-member
/// reads; `read` may read the settings again, never update them). With
/// `absent_when_poisoned`, a poisoned lock skips the read silently and the result is false.
bool read_app_settings(const std::function<void(const AppSettings&)>& read,
                       bool absent_when_poisoned = false);

/// A number that changes whenever the record `read_app_settings` shows may have changed
/// (a successful update, or the copy of another data folder loaded). Something derived from
/// the settings is still current while this stays what it was when it was derived; read the
/// number before deriving.
std::uint64_t settings_generation();

/// True when the settings file could not be read at start: every save is refused.
bool saving_disabled();

/// The error every save returns while saving is disabled.
AppError unreadable_not_saved_error();

namespace testing {
/// Whether a settings call inside a settings update on the same thread stops the program
/// (a build with assertions) instead of being logged.
bool nested_calls_are_fatal();
/// Drops the process-wide store so that the next access loads again (tests only).
void reset_settings_store();
}  // namespace testing

}  // namespace larkspan::settings
