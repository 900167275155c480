/*
 * Packs the capability scan into one feature value: a name, a callback that registers its
 * commands, and a hook for the background-tasks start point. The hook installs the checks and
 * applies stored facts before it returns, while the first scan runs later as a detached coroutine.
 */
#include "capability_scan/feature.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <system_error>

#include "base/runtime/runtime.hpp"
#include "capability_scan/checks.hpp"
#include "capability_scan/commands.hpp"
#include "capability_scan/driver.hpp"
#include "capability_scan/route_flag.hpp"
#include "capability_scan/snapshot.hpp"

namespace larkspan::capability_scan {
namespace {

/// Loads the snapshot and hands its learned facts on; without a snapshot file the
/// first free scan follows 20 s later.
void start_scan(commands::FeatureContext& context) {
  install_checks(context.database);
  const auto snapshot = load_snapshot();
  apply_learned_facts(snapshot);
  std::error_code error;
  // A failed lookup gives false instead of throwing, so it counts as no snapshot and the scan is
  // scheduled.
  if (std::filesystem::is_regular_file(snapshot_path(), error)) return;
  // The coroutine outlives this call, so the flag keeps its own copy of this member and never
  // touches the context.
  auto service = context.proxy_service;
  auto flag = [service] { return route_active(service); };
  boost::asio::co_spawn(runtime::executor(), first_run_task(std::move(flag)), boost::asio::detached);
}

}  // namespace

commands::Feature feature() {
  commands::Feature scan;
  scan.name = "capability_scan";
  scan.register_commands = [](commands::CommandTable& table,
                              commands::FeatureContext& context) -> AppResult<void> {
    return register_commands(table, context);
  };
  scan.start = {{commands::StartPoint::BackgroundTasks, &start_scan}};
  return scan;
}

}  // namespace larkspan::capability_scan
