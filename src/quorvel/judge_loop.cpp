/*
 * Runs the recurring upkeep of the judge as one detached coroutine on the shared runtime. The loop
 * turns its weak references into owning ones at each tick, checks the switches and hands ownership
 * to a round. A round reads settings and the database on the blocking pool, awaits the network
 * calls in between, and ends early when Codex is not routed or the connection is not a managed
 * one. A failed step is logged and leaves the loop running.
 */
#include "quorvel/judge_loop.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "proxy/model_routing/pool_edits.hpp"
#include "proxy/upstream/header_rules.hpp"
#include "quorvel/availability.hpp"
#include "quorvel/connection.hpp"
#include "quorvel/health.hpp"
#include "quorvel/judge_settings.hpp"
#include "quorvel/mcp_entry.hpp"

namespace larkspan::quorvel {

namespace {

constexpr std::chrono::seconds kRoundPeriod{900};

/// What one round needs to know, read on the blocking pool.
struct RoundFacts {
  bool routed = false;
  std::optional<app_config::Provider> provider;
};

}  // namespace

boost::asio::awaitable<void> judge_round(std::shared_ptr<database::Database> db,
                                         std::shared_ptr<providers::takeover::ProxyService> service) {
  // The captures own both objects, so they outlive the job on the blocking pool.
  auto read = [db, service] {
    RoundFacts facts;
    auto routed = providers::takeover::get_codex_route_endpoint(*service);
    // A failed read counts as not routed, which ends the round quietly.
    facts.routed = routed && *routed;
    if (facts.routed) {
      // Comes before current_provider, and only for a routed Codex, so an idle installation does
      // no workspace work.
      refresh_workspace_services();
      facts.provider = current_provider(*db);
    }
    return facts;
  };
  auto facts = co_await runtime::on_blocking_pool(std::move(read));
  if (!facts.routed || !facts.provider || !proxy::upstream::is_managed_provider(*facts.provider)) co_return;
  // The gateway may list a judge model it did not list before.
  auto discovered = co_await proxy::model_routing::fetch_gateway_models(db, true);
  // A failed discovery does not end the round: the probe and the MCP entry can still go ahead with
  // the models known so far.
  if (!discovered) spdlog::debug("[Quorvel] Model discovery unavailable: {}", discovered.error().display());
  // The provider is read again because it may have changed while the model request was in flight.
  auto reload = [db] { return current_provider(*db); };
  auto provider = co_await runtime::on_blocking_pool(std::move(reload));
  if (provider && is_available(*provider)) {
    if (auto key = resolve_connection(*provider);
        key && startup_probe_wanted(health_of(*key), now_unix_secs())) {
      co_await run_capability_probe(db);
    }
  }
  // Runs even when the provider is unavailable or no probe was wanted, so the entry can follow
  // that state too.
  auto update = [service, db] { return refresh_mcp_entry(*service, *db); };
  if (auto registered = co_await runtime::on_blocking_pool(std::move(update)); !registered) {
    spdlog::warn("[Quorvel] MCP registration failed: {}", registered.error().display());
  }
}

namespace {

/// The first round at once, then one every period. Between rounds the loop holds neither
/// the database nor the service: it ends at the first tick after they are gone (in the
/// program both live as long as the process).
boost::asio::awaitable<void> judge_loop(std::weak_ptr<database::Database> db_ref,
                                        std::weak_ptr<providers::takeover::ProxyService> service_ref) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Set before the round, so the period runs from start to start: a round of 100 s is followed
    // by a wait of 800 s, and one longer than 900 s by no wait.
    timer.expires_after(kRoundPeriod);
    auto db = db_ref.lock();
    auto service = service_ref.lock();
    if (!db || !service) co_return;
    // Read anew at each tick, so a changed switch takes effect at the next one without a restart.
    const auto settings = current_settings();
    if (settings.routing_enabled || settings.mcp_enabled) {
      try {
        auto round = judge_round(std::move(db), std::move(service));
        co_await std::move(round);
      } catch (const std::exception& e) {
        spdlog::warn("[Quorvel] Background round failed: {}", e.what());
      }
    }
    // After a round these are already empty, having been moved into it. When the round was skipped
    // they still own the objects and would keep them alive through the wait.
    db.reset();
    service.reset();
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

void start_judge_loop(std::shared_ptr<database::Database> db,
                      std::shared_ptr<providers::takeover::ProxyService> service) {
  if (!db || !service) return;
  // The loop's parameters are weak, so the shared pointers passed here do not keep either object
  // alive.
  boost::asio::co_spawn(runtime::executor(), judge_loop(std::move(db), std::move(service)),
                        boost::asio::detached);
}

}  // namespace larkspan::quorvel
