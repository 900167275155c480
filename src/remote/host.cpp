#include "remote/host.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "codex/cli/discovery.hpp"
#include "codex/config/codex_config.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::remote {
namespace {

namespace asio = boost::asio;

struct RemoteHost {
  std::string room_id;
  crypto::SecretText key;  // the pairing token
  std::string endpoint;
  std::shared_ptr<relay::StopToken> task;
  std::shared_ptr<relay::RelayStatus> status;
};

/// The host slot: at most one running host per process.
struct HostSlot {
  std::mutex mutex;
  std::optional<RemoteHost> host;
};

HostSlot& slot() {
  static HostSlot instance;
  return instance;
}

runtime::RuntimeLock& command_lock() {
  static auto* const lock = new runtime::RuntimeLock();  // never destroyed (see the lock)
  return *lock;
}

struct Discovered {
  std::filesystem::path home;
  std::optional<codex_cli::CodexCliLocation> found;
  std::string missing;
};

}  // namespace

asio::awaitable<CommandLockGuard> lock_commands() {
  auto taking = command_lock().acquire();
  auto guard = co_await std::move(taking);
  co_return guard;
}

std::expected<crypto::SecretBytes, std::string> require_key(const config::RemoteConfig& config) {
  auto state = config::pairing_secret(config);
  if (std::holds_alternative<config::Missing>(state))
    return std::unexpected(std::string("还没有生成访问密钥。"));
  if (auto* error = std::get_if<crypto::SecureChannelError>(&state)) {
    return std::unexpected("访问密钥不可用。\n" + error->display());
  }
  return std::get<crypto::SecretBytes>(state);
}

asio::awaitable<std::expected<std::string, std::string>> start_host(const config::RemoteConfig& config) {
  auto secret = require_key(config);
  if (!secret) co_return std::unexpected(secret.error());
  auto discovered = co_await runtime::on_blocking_pool([] {
    Discovered out;
    out.home = codex_config::get_codex_config_dir();
    auto discovery = codex_cli::discover_codex_cli(out.home);
    out.found = discovery.found;
    if (!out.found)
      out.missing = codex_cli::codex_cli_missing_message(discovery.tried, proxy::core::current_ui_language());
    return out;
  });
  if (!discovered.found) co_return std::unexpected(discovered.missing);
  auto context =
      relay::build_host_context({config.endpoint, discovered.found->path, discovered.home, *secret});
  auto stop = std::make_shared<relay::StopToken>();
  asio::co_spawn(asio::make_strand(runtime::executor()), relay::reconnect_loop(context, stop),
                 asio::detached);
  {
    std::lock_guard lock(slot().mutex);
    if (slot().host) slot().host->task->stop();
    slot().host = RemoteHost{context->room_id, crypto::SecretText(std::string(config.key)), config.endpoint,
                             stop, context->status};
  }
  spdlog::info("[remote] host started (codex {}), room {}", discovered.found->version, context->room_id);
  co_return context->room_id;
}

bool shutdown_host() {
  std::optional<RemoteHost> host;
  {
    std::lock_guard lock(slot().mutex);
    host.swap(slot().host);
  }
  if (!host) return false;
  host->task->stop();
  spdlog::info("[remote] host stopped, room {}", host->room_id);
  return true;
}

std::optional<HostSnapshot> host_snapshot() {
  std::lock_guard lock(slot().mutex);
  if (!slot().host) return std::nullopt;
  const auto& host = *slot().host;
  return HostSnapshot{host.room_id, std::string(host.key.view()), host.endpoint, host.status};
}

asio::awaitable<void> auto_start_task() {
  auto config = co_await runtime::on_blocking_pool([] { return config::load_remote_config(); });
  if (!config || !config->autoStart) co_return;
  if (std::holds_alternative<config::Missing>(config::pairing_secret(*config))) co_return;
  auto guard = co_await lock_commands();
  auto started = co_await start_host(*config);
  if (started) {
    spdlog::info("[remote] auto-started at launch, room {}", *started);
  } else {
    spdlog::warn("[remote] auto-start at launch failed: {}", started.error());
  }
}

}  // namespace larkspan::remote
