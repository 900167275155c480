// The remote host's lifecycle: the process-wide host slot, starting a host (key,
// Codex tool, relay context, reconnect task), stopping it without waiting, the
// snapshot the status reads, the launch auto-start and the remote command lock.
// Called by the remote commands and the feature's start and exit steps.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/async_lock.hpp"
#include "base/support/crypto_primitives.hpp"
#include "remote/config.hpp"
#include "remote/relay.hpp"

namespace larkspan::remote {

/// The 32-byte secret of the stored key, or "还没有生成访问密钥。" / "访问密钥不可用。\n…".
std::expected<crypto::SecretBytes, std::string> require_key(const config::RemoteConfig& config);

/// Starts a host for the configuration (the caller holds the command lock); the room id or the error text.
boost::asio::awaitable<std::expected<std::string, std::string>> start_host(
    const config::RemoteConfig& config);

/// Stops the running host without waiting for its task; true when one was running.
bool shutdown_host();

struct HostSnapshot {
  std::string room_id;
  std::string key;
  std::string endpoint;
  std::shared_ptr<relay::RelayStatus> status;
  ~HostSnapshot() { larkspan::crypto::wipe(key); }  // the pairing token's copy
};
std::optional<HostSnapshot> host_snapshot();

/// Reads the configuration once at launch and starts the host when auto-start is on.
boost::asio::awaitable<void> auto_start_task();

/// The remote command lock: one holder at a time, waiters served in arrival order.
using CommandLockGuard = runtime::AsyncLock::Held;
boost::asio::awaitable<CommandLockGuard> lock_commands();

}  // namespace larkspan::remote
