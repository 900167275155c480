// The front of skills sync: the process-wide sync lock and running flag, the
// status, the one entry point that performs a sync (commands and the automatic
// task), forgetting the local state, turning the stored key into vault keys, and
// the automatic sync task. Runs on the shared runtime; file work on the blocking pool.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <string>

#include "base/runtime/async_lock.hpp"
#include "skills/sync_records.hpp"
#include "skills/vault.hpp"

namespace larkspan::skills::sync {

/// Holding the sync lock; waiters are served in arrival order.
using SyncLockGuard = runtime::AsyncLock::Held;
/// Waits for the sync lock.
boost::asio::awaitable<SyncLockGuard> lock_sync();

/// True while a sync holds the lock inside `run_now`.
std::atomic<bool>& running_flag();

/// Failures are the compact JSON of a `SyncError`.
using TextResult = std::expected<std::string, std::string>;

/// The stored state on the blocking pool ("store_unreadable" as text on failure).
boost::asio::awaitable<std::expected<Stored, std::string>> load();
boost::asio::awaitable<std::expected<void, std::string>> save(const Stored& stored);

boost::asio::awaitable<std::expected<SyncStatus, std::string>> status();
boost::asio::awaitable<std::expected<SyncReport, std::string>> run_now(std::map<std::string, Choice> choices);
boost::asio::awaitable<std::expected<void, std::string>> forget_local();
/// "not_configured", "bad_key" or "bad_key_checksum" as text, or the vault keys.
std::expected<vault::SharedKeys, std::string> configured_keys(const Stored& stored);

/// The automatic task: first cycle 60 s after start, then 600 s after each cycle.
boost::asio::awaitable<void> auto_sync_loop();

}  // namespace larkspan::skills::sync
