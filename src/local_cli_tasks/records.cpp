/*
 * Names an agent kind and normalizes lists of them.
 */
#include "local_cli_tasks/records.hpp"

#include <algorithm>

namespace larkspan::local_cli_tasks {

std::string_view kind_name(LocalCliKind kind) { return kind == LocalCliKind::Kimi ? "kimi" : "claude"; }

std::vector<LocalCliKind> normalized_kinds(std::vector<LocalCliKind> kinds) {
  // std::unique drops only adjacent repeats, so sorting comes first: Kimi, Claude, Kimi becomes
  // Claude, Kimi.
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

}  // namespace larkspan::local_cli_tasks
