#include "local_cli_tasks/feature.hpp"

#include <spdlog/spdlog.h>

#include "local_cli_tasks/commands.hpp"
#include "local_cli_tasks/store.hpp"
#include "platform/scratch_folder.hpp"
#include "providers/takeover/local_cli_link.hpp"

namespace larkspan::local_cli_tasks {

namespace {

/// The takeover asks whether any agent is enabled when it writes Codex's provider section,
/// marks the link connected after writing the entry, and disconnected when it ends.
void connect_link(commands::FeatureContext&) {
  providers::takeover::LocalCliLink link;
  link.any_enabled = [] { return any_cli_enabled(); };
  link.mark_connected = [] { mark_connected(); };
  link.mark_disconnected = [] { mark_disconnected(); };
  providers::takeover::set_local_cli_link(std::move(link));
}

/// The scratch folders that local agent runs (these tasks, the capability scan's quota check)
/// and skills scans of a program killed mid-run left in the temporary folder.
void remove_left_scratch_folders(commands::FeatureContext&) {
  if (const auto removed = platform::remove_left_scratch_folders(); removed > 0)
    spdlog::info("removed {} scratch folder(s) that local agent runs of an earlier start left behind",
                 removed);
}

}  // namespace

commands::Feature feature() {
  commands::Feature tasks;
  tasks.name = "local_cli_tasks";
  tasks.register_commands = &register_commands;
  tasks.start = {{commands::StartPoint::ProxyService, &connect_link},
                 {commands::StartPoint::TakeoverRecovered, &remove_left_scratch_folders}};
  return tasks;
}

}  // namespace larkspan::local_cli_tasks
