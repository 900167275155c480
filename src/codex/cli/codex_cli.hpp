// The Codex command-line tool: discovery of its executable, version reading, and the
// one way short-lived Codex subcommands run (own process group, time limit, bounded
// capture). Used by the model template probe, the doctor and every feature that starts
// the tool; it never leaves a child running behind a returned call.
#pragma once

#include "codex/cli/child_process.hpp"
#include "codex/cli/discovery.hpp"
#include "codex/cli/report_text.hpp"
#include "codex/cli/run_command.hpp"
#include "codex/cli/version.hpp"
