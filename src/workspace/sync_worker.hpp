// The workspace sync: one background worker that runs a sync round against the service,
// records its outcome and pauses (300 s not connected or reconnect required, 45 s after
// success, 15 s after failure) or until an early round is asked for; the round itself;
// the wake-up signal any feature may give. Started once by the feature's start step.
// Rounds never overlap; a wake-up never runs a round itself.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "database/database.hpp"
#include "service_identity/auth_sync.hpp"

namespace larkspan::workspace {

/// The outcome of one pass of the worker; it selects the pause after it.
enum class SyncOutcome { NotConnected, ReconnectRequired, Synced, Failed };

/// The pause after a pass (300, 300, 45, 15 s).
std::chrono::seconds pause_after(SyncOutcome outcome);

/// Where a worker takes its database from (empty until the database step).
using DatabaseSource = std::function<std::shared_ptr<database::Database>()>;

/// Starts the worker once per process; a second start only logs
/// "workspace sync worker is already running". True when it started.
bool start_sync_worker(DatabaseSource database);

/// Asks for an early round: one stored wake-up (nothing before the worker started).
void request_sync();
/// True when the body is a JSON object holding one of the workspace members.
bool has_workspace_keys(std::string_view body);

/// One pass of the worker: connection, marker, round, record. Its outcome.
boost::asio::awaitable<SyncOutcome> sync_pass(std::shared_ptr<database::Database> database);

/// One round over the connection. Nothing, or the round's error text.
boost::asio::awaitable<AppResult<void>> sync_round(service_identity::auth_sync::ManagedConnection connection,
                                                   std::filesystem::path data_dir,
                                                   std::filesystem::path codex_home,
                                                   std::shared_ptr<database::Database> database);

namespace testing {
/// Pauses the worker uses instead of the real ones (tests; indexed like `SyncOutcome`).
void set_pauses(std::array<std::chrono::milliseconds, 4> pauses);
/// Passes the worker has finished since the process started.
std::uint64_t passes_finished();
/// The outcome of the last finished pass.
std::optional<SyncOutcome> last_outcome();
}  // namespace testing

}  // namespace larkspan::workspace
