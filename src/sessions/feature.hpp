// Codex sessions as a feature: the clean-up commands (scan, delete, export, cancel) and
// the session sync, the login and ChatGPT desktop commands. Registered by app/ through
// the feature list; glue only, the work lives in the sub-folders (cleanup/, sync/, desktop/).
#pragma once

#include "commands/feature.hpp"

namespace larkspan::sessions {

commands::Feature feature();

}  // namespace larkspan::sessions
