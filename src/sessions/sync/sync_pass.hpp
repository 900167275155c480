// One session sync pass: publishes this computer's Codex sessions into its device
// folder of the sync root and installs the other devices' sessions into Codex's
// sessions folder. Blocking; called only under the pass lock. Never deletes a file;
// every failure is an entry of the report, never an exception.
#pragma once

#include "sessions/sync/sync_records.hpp"

namespace larkspan::sessions::sync {

/// The file holding the device id in a device folder.
inline constexpr std::string_view kDeviceIdFile = ".codexsync-device-id";

/// Runs the pass; the report says what it did.
CodexSessionSyncReport run_sync(const SyncContext& context);

}  // namespace larkspan::sessions::sync
