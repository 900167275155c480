// The scan's windows onto the running program: the proxy's route and listener, the
// login and desktop facts, and the outbound proxy of Codex's own diagnosis.
#pragma once

#include <memory>

#include "commands/feature.hpp"
#include "doctor/scan.hpp"

namespace larkspan::doctor {

/// Probes reading the proxy service of `context` when it exists (the context lives for
/// the process).
ScanProbes program_probes(commands::FeatureContext& context);

}  // namespace larkspan::doctor
