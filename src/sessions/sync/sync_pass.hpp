// One session sync pass: publishes this computer's Codex sessions into its device
// folder of the sync root and installs the other devices' sessions into Codex's
// sessions folder. Blocking; called only under the pass lock. Never deletes a file;
// every failure is an entry of the report, never an exception.
#pragma once

#include "sessions/sync/sync_records.hpp"

namespace larkspan::sessions::sync {

/// The file holding the device id in a device folder.
inline constexpr std::string_view kDeviceIdFile = ".codexsync-device-id";

/// Runs the pass; the report says what it did. Once the program's exit has begun the pass
/// stops at the next file or piece of a copy (a copy cut short leaves its destination as it
/// was): its report then tells nothing, the caller keeps none, and the next pass does the rest.
CodexSessionSyncReport run_sync(const SyncContext& context);

}  // namespace larkspan::sessions::sync
