/*
 * Builds the sessions feature from three command groups and one background start step. The feature
 * only carries callbacks: commands are added when the register callback runs, and the sync task
 * starts at the BackgroundTasks point.
 */
#include "sessions/feature.hpp"

#include "sessions/cleanup/commands.hpp"
#include "sessions/desktop/commands.hpp"
#include "sessions/sync/commands.hpp"

namespace larkspan::sessions {

commands::Feature feature() {
  commands::Feature sessions;
  sessions.name = "sessions";
  sessions.register_commands = [](commands::CommandTable& table,
                                  commands::FeatureContext& context) -> AppResult<void> {
    // The first group that fails returns its error, and the groups after it are not registered.
    if (auto added = cleanup::register_commands(table, context); !added) return added;
    if (auto added = sync::register_commands(table, context); !added) return added;
    if (auto added = desktop::register_commands(table, context); !added) return added;
    return {};
  };
  // The session sync's trigger channel and background task, once per process.
  sessions.start.push_back(commands::StartStep{commands::StartPoint::BackgroundTasks, &sync::start});
  return sessions;
}

}  // namespace larkspan::sessions
