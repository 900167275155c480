/*
 * Builds the descriptor through which start-up gets the skills commands and the background sync.
 * Calling feature() stores the judge hooks at once, while command registration and the sync launch
 * are packed as callbacks that run when the start-up sequence invokes them.
 */
#include "skills/feature.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime/runtime.hpp"
#include "skills/builtin_commands.hpp"
#include "skills/scan_commands.hpp"
#include "skills/scan_judge.hpp"
#include "skills/scan_runtime.hpp"
#include "skills/sync_commands.hpp"
#include "skills/sync_front.hpp"

namespace larkspan::skills {

commands::Feature feature(scan::JudgeHooks judge) {
  // The judge belongs to another feature: start-up lends its two calls.
  scan::set_judge_hooks(std::move(judge));
  commands::Feature skills;
  skills.name = "skills";
  skills.register_commands = [](commands::CommandTable& table,
                                commands::FeatureContext& context) -> AppResult<void> {
    // Registration stops at the first failure and returns that error; commands entered before it
    // stay in the table, as nothing here takes them out.
    if (auto registered = register_sync_commands(table); !registered) return registered;
    if (auto registered = register_builtin_commands(table, context); !registered) return registered;
    if (auto registered = scan::register_judge_command(table, context); !registered) return registered;
    if (auto registered = scan::register_inventory_command(table); !registered) return registered;
    if (auto registered = scan::register_trigger_command(table); !registered) return registered;
    return scan::register_set_enabled_command(table);
  };
  // The automatic sync runs from start-up to exit; turning it off only makes its cycles do nothing.
  skills.start = {{commands::StartPoint::BackgroundTasks, [](commands::FeatureContext&) {
                     // Nobody awaits the loop: with detached its completion is dropped, an
                     // escaping exception included, so the loop has to deal with its own errors.
                     boost::asio::co_spawn(runtime::executor(), sync::auto_sync_loop(),
                                           boost::asio::detached);
                   }}};
  return skills;
}

}  // namespace larkspan::skills
