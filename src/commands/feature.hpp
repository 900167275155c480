// A feature subsystem as the start-up sequence sees it: the record each feature
// folder returns from `larkspan::<feature>::feature()` (its commands, its proxy
// routes, its start-up and exit steps), and the runners app/ calls over its
// ordered list of features. Never names a feature; never starts anything itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"
#include "proxy/server/route_table.hpp"

namespace larkspan::database {
class Database;
}
namespace larkspan::providers::takeover {
class ProxyService;
}
namespace larkspan::proxy::endpoints {
struct OfficialFirstHooks;
struct QuorvelRoutingHooks;
}  // namespace larkspan::proxy::endpoints

namespace larkspan::commands {

/// The places in the fixed start-up order where a feature's start step runs.
enum class StartPoint : std::uint8_t {
  /// The proxy service has just been made over the open database; the main road
  /// of its servers is not installed yet (endpoint hooks go into the context here).
  ProxyService,
  /// Among the background tasks: after the credential refresh worker and the
  /// egress binding refresh task, before the global outbound proxy is set up and
  /// a takeover left by an abnormal exit is recovered.
  BackgroundTasks,
  /// On the blocking pool, right after the recovery of a takeover left by an abnormal
  /// exit has finished (Codex's live configuration is as this run will keep it).
  TakeoverRecovered,
  /// On the blocking pool, once every TakeoverRecovered step has run: the start-up
  /// recovery's last phase, the loops that keep what it put back current.
  RecoveryFinished,
};

/// What a feature's registrations and steps work with. One for the whole
/// process (the start-up sequence's context): handlers may keep a reference.
struct FeatureContext {
  CommandTable* table = nullptr;
  /// The open database; empty until the database step (read it when a command runs).
  std::shared_ptr<database::Database> database{};
  /// The proxy service; empty until StartPoint::ProxyService.
  std::shared_ptr<providers::takeover::ProxyService> proxy_service{};
  /// Official first and the quota hard stop of the Responses endpoint: set at
  /// StartPoint::ProxyService by the feature that serves them; none means every
  /// request goes to the current connection.
  std::shared_ptr<const proxy::endpoints::OfficialFirstHooks> official_first{};
  /// The judge's task routing of the Responses endpoints (filled at StartPoint::ProxyService).
  std::shared_ptr<const proxy::endpoints::QuorvelRoutingHooks> quorvel_routing{};
};

/// A feature's step at one place of the start-up order. A failure is the step's
/// own to log: the start goes on.
struct StartStep {
  StartPoint at;
  std::function<void(FeatureContext&)> run;
};

/// One feature subsystem. Every member but the name may be empty.
struct Feature {
  std::string_view name;
  /// Binds the feature's command handlers. Runs once before the setup step.
  std::function<AppResult<void>(CommandTable&, FeatureContext&)> register_commands;
  /// Sets the handlers of the route-table rows the feature serves; applied to
  /// the table of every proxy server the service starts.
  proxy::server::RouteRegistration register_routes;
  /// The feature's start-up steps, each at its place in the start-up order.
  std::vector<StartStep> start;
  /// Runs in the exit clean-up (and before an update replaces the program),
  /// after the proxy's own clean-up.
  std::function<void(FeatureContext&)> exit;
  /// Stops the hosts that serve peers outside this program, without waiting for them;
  /// runs before a restart starts the program again (which runs no exit clean-up).
  std::function<void()> stop_hosts;
};

/// Registers the commands of every feature, in list order; stops at the first failure.
AppResult<void> register_feature_commands(std::span<const Feature> features, CommandTable& table,
                                          FeatureContext& context);
/// One route registration applying every feature's, in list order (for the
/// proxy service's `add_route_registration`).
proxy::server::RouteRegistration feature_routes(std::span<const Feature> features);
/// Runs every feature's steps at `point`, in list order.
void run_start_steps(std::span<const Feature> features, StartPoint point, FeatureContext& context);
/// Runs every feature's exit step, in reverse list order.
void run_exit_steps(std::span<const Feature> features, FeatureContext& context);
/// Stops every feature's hosts, in reverse list order.
void run_host_stops(std::span<const Feature> features);

}  // namespace larkspan::commands
