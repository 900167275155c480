// The memory commands: team memory status, apply, mark wrong and export, the memory
// health report and the memory models. Each body runs as a task on the shared runtime
// with its file, database and network work off the caller's thread.
#pragma once

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"
#include "commands/feature.hpp"
#include "memory/apply.hpp"
#include "memory/health.hpp"

namespace larkspan::memory {

/// What the commands reach outside this folder; tests replace them.
struct CommandSources {
  /// The managed service connection (none when not connected).
  ConnectionLoader load_connection;
  /// The offered models and the current Codex provider.
  std::function<health::OfferedModels(commands::FeatureContext&)> offered_models;
};

/// The export document: `schemaVersion`, `generatedAt` and `repos`, indented.
std::string export_document(const CollectionResult& collection);

AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext& context,
                                  CommandSources sources);

}  // namespace larkspan::memory
