#include "sharing/control.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/runtime/blocking.hpp"
#include "base/runtime/guarded_job.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/crypto.hpp"
#include "base/support/text.hpp"
#include "base/support/url_read.hpp"
#include "commands/judge_probe.hpp"
#include "database/dao/providers.hpp"
#include "providers/live/live.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "settings/accessors.hpp"
#include "settings/origin.hpp"
#include "sharing/build_settings.hpp"
#include "sharing/dns.hpp"
#include "sharing/job_requests.hpp"

namespace larkspan::sharing {
namespace {

namespace asio = boost::asio;
using LockChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr std::string_view kCannotReadConnection = "无法读取当前连接，请刷新后重试。";

struct HostHandle {
  HostDone done;
  std::optional<std::string> identity;
  std::shared_ptr<const ServiceContext> service;
  std::shared_ptr<std::atomic<bool>> stopped;
  StopSignal stop;
};

struct ControlState {
  std::mutex slot_mutex;
  std::optional<HostHandle> slot;
  std::mutex error_mutex;
  std::optional<std::string> last_error;
  LockChannel control_lock{runtime::executor(), 1};
};

/// Lives until the process ends (never destroyed: its lock is bound to the runtime).
ControlState& control() {
  static auto* state = new ControlState();
  return *state;
}

/// Releases the control lock once, from whichever copy holds it last.
class ControlGuard {
 public:
  ControlGuard() = default;
  ControlGuard(ControlGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ControlGuard& operator=(ControlGuard&&) = delete;
  ~ControlGuard() {
    if (held_) control().control_lock.try_receive([](boost::system::error_code) {});
  }
  void hold() { held_ = true; }

 private:
  bool held_ = false;
};

asio::awaitable<ControlGuard> lock_control() {
  auto locking = control().control_lock.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_await std::move(locking);
  ControlGuard guard;
  guard.hold();
  co_return guard;
}

void set_last_error(std::optional<std::string> text) {
  std::lock_guard lock(control().error_mutex);
  control().last_error = std::move(text);
}

void stop_handle(const HostHandle& handle) {
  handle.stopped->store(true);
  handle.stop.set();
}

/// The base URL written back in its WHATWG form, trailing "/" removed; none when unparsable.
std::optional<std::string> normalized_base_url(std::string_view text) {
  auto parsed = url_read::absolute_uri(text::trim(text));
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  auto origin = settings::origin_text(*parsed);
  if (!origin) return std::nullopt;
  std::string out = std::move(*origin);
  const auto path = parsed->encoded_path();
  out += path.empty() ? std::string("/") : std::string(path);
  if (parsed->has_query()) out += "?" + std::string(parsed->encoded_query());
  if (parsed->has_fragment()) out += "#" + std::string(parsed->encoded_fragment());
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> connection_id(const app_config::Provider& provider) {
  namespace upstream = proxy::upstream;
  if (upstream::is_official_provider(provider) || provider.category == "official") return std::nullopt;
  auto base = upstream::provider_base_url(provider);
  if (!base) return std::nullopt;
  auto url = normalized_base_url(*base);
  if (!url) return std::nullopt;
  auto key = upstream::provider_api_key(provider);
  if (!key) return std::nullopt;
  const std::string trimmed(text::trim(key->key));
  if (trimmed.size() < 16) return std::nullopt;
  std::string material = "larkspan/sharing/connection/v1";
  material.push_back('\0');
  material += *url;
  material.push_back('\0');
  material += trimmed;
  return std::string(kIdentityPrefix) + crypto::sha256_hex(material);
}

std::expected<std::optional<std::string>, std::string> current_connection(database::Database& db) {
  auto id = providers::live::resolve_current_provider_id(db);
  if (!id) return std::unexpected(std::string(kCannotReadConnection));
  if (!*id) return std::optional<std::string>{};
  auto provider = database::dao::providers::get_provider_by_id(db, **id, "codex");
  if (!provider) return std::unexpected(std::string(kCannotReadConnection));
  if (!*provider) return std::optional<std::string>{};
  return connection_id(**provider);
}

asio::awaitable<LoadOutcome> load_active_connection(DatabaseRef db) {
  auto reading = runtime::on_blocking_pool([db] { return current_connection(*db); });
  auto identity = co_await std::move(reading);
  if (!identity) co_return error(identity.error());
  auto stopping = runtime::on_blocking_pool([id = *identity] {
    stop_if_running(id);
    return true;
  });
  co_await std::move(stopping);
  auto loading =
      runtime::on_blocking_pool([id = *identity] { return load_sharing_config(id, sharing_config_file()); });
  co_return co_await std::move(loading);
}

asio::awaitable<std::expected<SharingConfig, std::string>> command_connection(DatabaseRef db) {
  if (!db) co_return std::unexpected(std::string("database is not open"));
  auto loading = load_active_connection(db);
  auto outcome = co_await std::move(loading);
  if (std::holds_alternative<NotConfigured>(outcome)) {
    co_return std::unexpected("Sharing is not configured at " +
                              text::lossy_utf8(sharing_config_file().string()));
  }
  if (auto* failure = std::get_if<SharingError>(&outcome)) co_return std::unexpected(error_message(*failure));
  co_return std::get<SharingConfig>(std::move(outcome));
}

boost::json::object status_snapshot(const LoadOutcome& outcome, bool running) {
  boost::json::object status;
  if (const auto* connection = std::get_if<SharingConfig>(&outcome)) {
    status["configured"] = true;
    status["origin"] = connection->origin;
    status["identity"] = status_identity(*connection);
    status["running"] = running;
    return status;
  }
  const auto* failure = std::get_if<SharingError>(&outcome);
  status["configured"] = false;
  status["origin"] = failure ? build_settings()->default_origin : std::string();
  status["identity"] = "";
  status["running"] = running;
  if (failure) status["error"] = error_message(*failure);
  return status;
}

bool host_task_running() {
  std::lock_guard lock(control().slot_mutex);
  auto& slot = control().slot;
  if (!slot) return false;
  if (!slot->done.finished()) return true;
  slot.reset();
  return false;
}

void signal_stop() {
  std::optional<HostHandle> handle;
  {
    std::lock_guard lock(control().slot_mutex);
    handle.swap(control().slot);
  }
  if (!handle) return;
  stop_handle(*handle);
  handle->done.wait_for(std::chrono::seconds(5));
}

void stop_if_running(const std::optional<std::string>& identity) {
  bool differs = false;
  {
    std::lock_guard lock(control().slot_mutex);
    differs = control().slot && control().slot->identity != identity;
  }
  if (differs) signal_stop();
}

std::optional<std::string> status_last_error() {
  std::lock_guard lock(control().error_mutex);
  return control().last_error;
}

RiskGuard guard_question() {
  return [](std::string message) -> asio::awaitable<std::optional<double>> {
    if (!proxy::quorvel::current_settings().guard_sharing) co_return 0.0;
    auto asking = commands::judge_probe::ask_sharing_guard(std::move(message), std::string(kGuardQuestion));
    co_return co_await std::move(asking);
  };
}

asio::awaitable<std::expected<boost::json::object, std::string>> start_sharing(DatabaseRef db) {
  auto locking = lock_control();
  auto guard = co_await std::move(locking);
  auto reading = runtime::on_blocking_pool([db] { return current_connection(*db); });
  auto identity = co_await std::move(reading);
  if (!identity) co_return std::unexpected(identity.error());
  auto loading = load_active_connection(db);
  auto outcome = co_await std::move(loading);
  if (std::holds_alternative<NotConfigured>(outcome)) {
    co_return std::unexpected(std::string("请先连接模型服务，然后刷新分享页面。"));
  }
  if (auto* failure = std::get_if<SharingError>(&outcome)) co_return std::unexpected(error_message(*failure));
  if (host_task_running()) co_return boost::json::object{{"running", true}};
  auto built = build_host(std::get<SharingConfig>(outcome), guard_question());
  if (!built) co_return std::unexpected(user_error(built.error()));
  auto host = *built;
  auto fencing = go_online(*host);
  auto acknowledged = co_await std::move(fencing);
  if (!acknowledged) co_return std::unexpected(user_error(acknowledged.error()));
  HostHandle handle{HostDone(), *identity, host->service, host->stopped, host->stop};
  {
    std::lock_guard lock(control().slot_mutex);
    if (control().slot) co_return boost::json::object{{"running", true}};
    set_last_error(std::nullopt);
    control().slot = handle;
  }
  auto record_error = [](std::string text) { set_last_error(std::move(text)); };
  asio::co_spawn(runtime::executor(), run_host(host, handle.done, record_error), asio::detached);
  co_return boost::json::object{{"running", true}, {"cloudResumed", *acknowledged}};
}

asio::awaitable<std::expected<boost::json::object, std::string>> stop_sharing() {
  auto locking = lock_control();
  auto guard = co_await std::move(locking);
  std::optional<HostHandle> handle;
  {
    std::lock_guard lock(control().slot_mutex);
    handle = control().slot;
  }
  bool acknowledged = true;
  if (handle) {
    auto fencing = go_offline(handle->service);
    acknowledged = co_await std::move(fencing);
    stop_handle(*handle);
  }
  auto stopping = runtime::guarded_blocking_job([] {
    signal_stop();
    return true;
  });
  const auto stopped = co_await std::move(stopping);
  if (!stopped) co_return std::unexpected(std::string("停止分享服务中断。"));
  co_return boost::json::object{{"running", false}, {"cloudFenced", acknowledged}};
}

asio::awaitable<boost::json::object> sharing_status(DatabaseRef db) {
  auto loading = load_active_connection(db);
  auto outcome = co_await std::move(loading);
  const bool running = host_task_running();
  auto status = status_snapshot(outcome, running);
  bool degraded = false;
  if (running) {
    degraded = poll_failures() >= 3;
  } else if (!status.contains("error")) {
    if (auto last = status_last_error()) status["error"] = "分享服务已停止：" + *last;
  }
  status["degraded"] = degraded;
  status["autoStart"] = settings::get_sharing_auto_start();
  co_return status;
}

asio::awaitable<std::expected<void, std::string>> refresh_dns_command(DatabaseRef db) {
  auto loading = load_active_connection(db);
  auto outcome = co_await std::move(loading);
  if (const auto* connection = std::get_if<SharingConfig>(&outcome)) {
    if (connection->origin != build_settings()->default_origin) co_return std::expected<void, std::string>{};
  }
  auto refreshing = dns::refresh();
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(user_error(refreshed.error()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> startup_task(DatabaseRef db) {
  auto reading = runtime::on_blocking_pool([db] { return current_connection(*db); });
  auto identity = co_await std::move(reading);
  bool refresh_failed = !identity;
  if (identity && *identity) {
    const auto root = sharing_config_file();
    const auto folder = root.has_parent_path() ? root.parent_path() : std::filesystem::path();
    const std::vector<std::filesystem::path> candidates{
        folder / "connections" / crypto::sha256_hex(**identity) / "config.json", root};
    auto searching = runtime::on_blocking_pool([candidates]() -> std::optional<boost::json::value> {
      for (const auto& path : candidates) {
        auto value = read_json_file(path, nullptr);
        if (!value) return std::nullopt;
        if (!value->is_null()) return *value;
      }
      return std::nullopt;
    });
    auto found = co_await std::move(searching);
    bool built_in = false;
    if (found) {
      if (auto origin = value_str(*found, "origin")) {
        auto accepted = check_sharing_origin(*origin);
        const auto settings = build_settings();
        built_in =
            accepted && (*accepted == settings->default_origin || *accepted == settings->retired_origin);
      }
    }
    if (built_in) {
      auto refreshing = dns::refresh();
      if (auto refreshed = co_await std::move(refreshing); !refreshed) refresh_failed = true;
    }
  }
  if (refresh_failed) spdlog::warn("Sharing DNS refresh could not initialize");
  if (!settings::get_sharing_auto_start()) co_return;
  auto starting = start_sharing(db);
  auto started = co_await std::move(starting);
  if (started) {
    spdlog::info("[sharing] host auto-started at launch");
  } else {
    spdlog::warn("[sharing] auto-start at launch failed: {}", started.error());
  }
}

std::optional<std::string> input_str(const boost::json::value& input, std::string_view key) {
  const auto* object = input.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

std::expected<std::string, std::string> parse_share_id(const boost::json::value& input) {
  auto id = input_str(input, "shareId");
  if (!id || !valid_id(*id, 8, 101)) return std::unexpected(std::string("Invalid share ID"));
  return *id;
}

bool uuid_like(std::string_view text) {
  if (text.size() != 36) return false;
  for (char c : text) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

}  // namespace larkspan::sharing
