#include "sharing/host.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>

#include "base/runtime/async_lock.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "commands/voice_api_state.hpp"
#include "sharing/job_requests.hpp"
#include "sharing/jobs.hpp"

namespace larkspan::sharing {

namespace asio = boost::asio;

struct HostDone::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

HostDone::HostDone() : shared_(std::make_shared<Shared>()) {}

void HostDone::notify() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->done = true;
  }
  shared_->changed.notify_all();
}

bool HostDone::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->done; });
}

bool HostDone::finished() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->done;
}

std::chrono::milliseconds PollPauses::next(Cycle cycle) {
  using std::chrono::milliseconds;
  constexpr milliseconds kStart{1500};
  switch (cycle) {
    case Cycle::Worked:
      idle_ = failure_ = kStart;
      return kStart;
    case Cycle::Quiet: {
      failure_ = kStart;
      const auto pause = idle_;
      idle_ = std::min(idle_ * 2, milliseconds(10'000));
      return pause;
    }
    case Cycle::Failed: {
      idle_ = kStart;
      const auto pause = failure_;
      failure_ = std::min(failure_ * 2, milliseconds(30'000));
      return pause;
    }
  }
  return kStart;
}

namespace {

/// Held by a host task for its whole life: a new host waits for the previous one.
runtime::RuntimeLock& host_run_lock() {
  static auto* const lock = new runtime::RuntimeLock();  // never destroyed (see the lock)
  return *lock;
}

struct PauseScale {
  std::mutex mutex;
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> scale;
};
PauseScale& pause_scale() {
  static PauseScale instance;
  return instance;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds pause) {
  std::lock_guard lock(pause_scale().mutex);
  return pause_scale().scale ? pause_scale().scale(pause) : pause;
}

bool voice_running() { return commands::voice_api::running_flag().load(std::memory_order_relaxed); }

}  // namespace

void set_pause_scale_for_tests(std::function<std::chrono::milliseconds(std::chrono::milliseconds)> scale) {
  std::lock_guard lock(pause_scale().mutex);
  pause_scale().scale = std::move(scale);
}

SharingResult<std::shared_ptr<SharingHost>> build_host(const SharingConfig& connection, RiskGuard guard) {
  auto context = http_client(connection);
  if (!context) return std::unexpected(context.error());
  auto gateway_client = build_http_client();
  if (!gateway_client) return std::unexpected(gateway_client.error());
  auto host = std::make_shared<SharingHost>();
  host->connection = connection;
  host->service = std::make_shared<const ServiceContext>(std::move(*context));
  host->state_path = path_in_dir(connection.path, "state.json");
  host->guard = std::move(guard);
  host->gateway_client = std::move(*gateway_client);
  reset_poll_failures();
  return host;
}

asio::awaitable<SharingResult<bool>> go_online(const SharingHost& host) {
  ServiceRequestOptions options;
  options.method = ServiceMethod::Post;
  options.body = boost::json::object{};
  options.time_limit = std::chrono::seconds(20);
  auto service = host.service;
  auto sending = service_request(*service, "/api/owner/online", std::move(options));
  auto reply = co_await std::move(sending);
  if (reply) co_return true;
  if (reply.error().status == 404) {
    spdlog::warn("[sharing] service has no online endpoint; starting without a fence");
    co_return false;
  }
  co_return std::unexpected(reply.error());
}

asio::awaitable<bool> go_offline(std::shared_ptr<const ServiceContext> service) {
  ServiceRequestOptions options;
  options.method = ServiceMethod::Post;
  options.body = boost::json::object{};
  options.time_limit = std::chrono::seconds(5);
  auto sending = service_request(*service, "/api/owner/offline", std::move(options));
  auto reply = co_await std::move(sending);
  if (reply) co_return true;
  spdlog::warn("[sharing] offline fence not acknowledged, stopping locally anyway: {}",
               reply.error().message);
  co_return false;
}

asio::awaitable<void> heartbeat(std::shared_ptr<const ServiceContext> service, StopSignal stop) {
  ServiceRequestOptions options;
  options.method = ServiceMethod::Post;
  options.body = boost::json::object{{"voiceApiRunning", voice_running()}};
  options.time_limit = std::chrono::seconds(20);
  options.stop = stop;
  auto sending = service_request(*service, "/api/owner/heartbeat", std::move(options));
  co_await std::move(sending);
}

asio::awaitable<void> heartbeat_task(std::shared_ptr<const ServiceContext> service, StopSignal stop) {
  constexpr auto kPeriod = std::chrono::seconds(20);
  auto next_tick = std::chrono::steady_clock::now();
  while (!stop.is_set()) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_tick) {
      auto waiting = sleep_or_stop(next_tick - now, stop);
      if (co_await std::move(waiting)) co_return;
    }
    next_tick += kPeriod;
    asio::co_spawn(runtime::executor(), heartbeat(service, stop), asio::detached);
  }
}

SharingResult<void> save_host_state(SharingHost& host) {
  HostState copy = host.state;
  return write_host_state(host.state_path, copy);
}

asio::awaitable<SharingResult<void>> save_host_state_async(SharingHost& host) {
  auto path = host.state_path;
  auto copy = host.state;
  auto saving = runtime::on_blocking_pool([path, copy] { return write_host_state(path, copy); });
  co_return co_await std::move(saving);
}

void backfill_branch_shares(HostState& state) {
  for (const auto& [id, result] : state.jobs) {
    (void)id;
    const auto* job = result.job.if_object();
    if (job == nullptr) continue;
    const auto* share = job->if_contains("shareId");
    if (share == nullptr || !share->is_string()) continue;
    const std::string branch = member_text(result.job, "branchId");
    if (branch.empty()) continue;
    auto entry = state.branches.find(branch);
    if (entry != state.branches.end() && entry->second.share_id.empty()) {
      entry->second.share_id = std::string(share->get_string());
    }
  }
}

asio::awaitable<void> run_host(std::shared_ptr<SharingHost> host, HostDone done,
                               std::function<void(std::string)> last_error) {
  auto locking = host_run_lock().acquire();
  const auto held = co_await std::move(locking);
  std::optional<SharingError> failure;
  if (!host->stop.is_set()) {
    auto path = host->state_path;
    auto loading = runtime::on_blocking_pool([path] { return read_host_state_file(path); });
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      failure = loaded.error();
    } else {
      host->state = std::move(*loaded);
      backfill_branch_shares(host->state);
    }
  }
  if (!failure && !host->stop.is_set()) {
    auto heartbeat_stop = host->stop;
    asio::co_spawn(runtime::executor(), heartbeat_task(host->service, heartbeat_stop), asio::detached);
    PollPauses pauses;
    while (!host->stopped->load()) {
      std::optional<SharingError> cycle_failure;
      std::vector<boost::json::value> recorded;
      for (const auto& [id, result] : host->state.jobs) {
        (void)id;
        recorded.push_back(result.job);
      }
      bool worked = !recorded.empty();
      for (auto& job : recorded) {
        auto running = run_job(job, *host);
        auto ran = co_await std::move(running);
        if (!ran) {
          cycle_failure = ran.error();
          break;
        }
      }
      if (!cycle_failure) {
        ServiceRequestOptions options;
        options.time_limit = std::chrono::seconds(20);
        options.stop = host->stop;
        const std::string path =
            std::string("/api/owner/jobs/next?voiceApiRunning=") + (voice_running() ? "true" : "false");
        auto service = host->service;
        auto polling = service_request(*service, path, std::move(options));
        auto reply = co_await std::move(polling);
        if (!reply) {
          cycle_failure = reply.error();
        } else if (const auto* object = reply->if_object()) {
          if (const auto* job = object->if_contains("job"); job != nullptr && job->is_object()) {
            boost::json::value copy = *job;
            auto running = run_job(copy, *host);
            auto ran = co_await std::move(running);
            if (!ran) {
              cycle_failure = ran.error();
            } else {
              worked = true;
            }
          }
        }
      }
      note_poll_outcome(!cycle_failure);
      std::chrono::milliseconds pause{};
      if (cycle_failure) {
        spdlog::warn("[sharing] Sharing connection interrupted; retrying delivery.");
        pause = pauses.next(PollPauses::Cycle::Failed);
      } else {
        pause = pauses.next(worked ? PollPauses::Cycle::Worked : PollPauses::Cycle::Quiet);
      }
      if (host->stopped->load()) break;
      auto sleeping = sleep_or_stop(scaled(pause), host->stop);
      co_await std::move(sleeping);
    }
    reset_poll_failures();
  }
  if (failure) {
    spdlog::warn("[sharing] host stopped: {}", failure->message);
    if (last_error) last_error(error_message(*failure));
  }
  done.notify();
}

}  // namespace larkspan::sharing
