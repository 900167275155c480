// The feature subsystems this program is built with, in the order their
// commands are registered and their start-up steps run at each place of the
// start-up sequence. Read by the start-up sequence and the exit clean-up;
// holds no state of its own.
#pragma once

#include <span>

#include "commands/feature.hpp"

namespace larkspan::app {

/// Every feature, in order. A new feature adds its `feature()` here.
std::span<const commands::Feature> features();

}  // namespace larkspan::app
