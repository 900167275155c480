// The sharing host: the object one start builds, its online and offline fences, the host
// task that re-runs recorded jobs, polls the share service and pauses with back-off, and
// the heartbeat. Started and stopped by host control; jobs run one at a time inside the
// host task. The host never outlives its task; only host control sets its stop.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sharing/connection.hpp"
#include "sharing/service_client.hpp"
#include "sharing/state_files.hpp"
#include "sharing/stop_signal.hpp"

namespace larkspan::sharing {

/// The risk guard: message text in, the probability that it asks for harm out (none: no answer).
using RiskGuard = std::function<boost::asio::awaitable<std::optional<double>>(std::string)>;

struct SharingHost {
  SharingConfig connection;
  std::shared_ptr<const ServiceContext> service;
  std::filesystem::path state_path;
  RiskGuard guard;
  /// The client of the model gateway's turns (built with the host).
  std::optional<http_client::Client> gateway_client;
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  StopSignal stop;
  HostState state;
};

/// The completion message of a host task: the receiving side waits for it with a limit.
class HostDone {
 public:
  HostDone();
  void notify();
  /// True when the task ended within `limit`.
  bool wait_for(std::chrono::milliseconds limit) const;
  bool finished() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

/// The pauses between poll cycles: 1.5 s doubling to 10 s without work, to 30 s after failures.
class PollPauses {
 public:
  enum class Cycle { Worked, Quiet, Failed };
  /// The pause after a cycle of this kind.
  std::chrono::milliseconds next(Cycle cycle);

 private:
  std::chrono::milliseconds idle_{1500};
  std::chrono::milliseconds failure_{1500};
};

SharingResult<std::shared_ptr<SharingHost>> build_host(const SharingConfig& connection, RiskGuard guard);
/// True when the service acknowledged; a 404 starts without a fence.
boost::asio::awaitable<SharingResult<bool>> go_online(const SharingHost& host);
boost::asio::awaitable<bool> go_offline(std::shared_ptr<const ServiceContext> service);
/// The host task; `done` is notified as it ends; `last_error` receives why it failed.
boost::asio::awaitable<void> run_host(std::shared_ptr<SharingHost> host, HostDone done,
                                      std::function<void(std::string)> last_error);
boost::asio::awaitable<void> heartbeat(std::shared_ptr<const ServiceContext> service, StopSignal stop);
boost::asio::awaitable<void> heartbeat_task(std::shared_ptr<const ServiceContext> service, StopSignal stop);
SharingResult<void> save_host_state(SharingHost& host);
void backfill_branch_shares(HostState& state);
/// Awaitable form of the save (blocking pool).
boost::asio::awaitable<SharingResult<void>> save_host_state_async(SharingHost& host);

/// Test seam: the pause after each cycle is passed through this (default: unchanged).
void set_pause_scale_for_tests(std::function<std::chrono::milliseconds(std::chrono::milliseconds)> scale);

}  // namespace larkspan::sharing
