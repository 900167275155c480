// The program's own coding-agent system prompt, carried as the base
// instructions of catalogue entries built for models Codex has no entry for.
#pragma once

#include <string_view>

namespace larkspan::proxy::model_routing {

std::string_view builtin_instructions();

}  // namespace larkspan::proxy::model_routing
