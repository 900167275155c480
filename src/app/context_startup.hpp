// Builds the generated application context at start-up on a short-lived thread
// with an 8 MiB stack, as the window shell expects. Called once by the entry;
// a context that fails to build ends the process with exit code 101.
#pragma once

#include <memory>

#include "app/context/generated_context.hpp"

namespace larkspan::app {

/// Exit code of a process whose generated context failed during creation.
inline constexpr int kContextFailureExitCode = 101;

/// The context built on its own 8 MiB thread (joined before returning). When the
/// thread cannot be made, start-up stops with "unable to create thread with
/// 8MiB stack"; when building fails, the report goes to standard error and the
/// process exits with code 101.
std::shared_ptr<const context::GeneratedContext> build_context_on_start_thread(
    const context::ContextSource& source = {});

}  // namespace larkspan::app
