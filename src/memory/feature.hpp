// The memory feature: team memory (collection, judge, service exchange, extension files,
// citations, status, mark wrong, export) and the memory health report and models.
// Registers the memory commands; start-up and app/ know only this record.
#pragma once

#include "commands/feature.hpp"
#include "memory/commands.hpp"

namespace larkspan::memory {

/// The sources the program uses: the managed connection of service sign-in and the
/// models the current service offers.
CommandSources default_sources();

commands::Feature feature(CommandSources sources = default_sources());

}  // namespace larkspan::memory
