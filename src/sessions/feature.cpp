#include "sessions/feature.hpp"

#include "sessions/cleanup/commands.hpp"

namespace larkspan::sessions {

commands::Feature feature() {
  commands::Feature sessions;
  sessions.name = "sessions";
  sessions.register_commands = [](commands::CommandTable& table, commands::FeatureContext& context) -> AppResult<void> {
    if (auto added = cleanup::register_commands(table, context); !added) return added;
    return {};
  };
  return sessions;
}

}  // namespace larkspan::sessions
