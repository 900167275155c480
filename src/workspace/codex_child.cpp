#include "workspace/codex_child.hpp"

#include "codex/cli/discovery.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/upstream/egress.hpp"

namespace larkspan::workspace {

receive::ChildResult<std::unique_ptr<receive::AppServerChild>> start_codex_child(
    const std::filesystem::path& codex_home) {
  const auto discovery = codex_cli::discover_codex_cli(codex_home);
  if (!discovery.found)
    return std::unexpected(
        codex_cli::codex_cli_missing_message(discovery.tried, proxy::core::current_ui_language()));
  return receive::spawn_app_server(discovery.found->path, proxy::upstream::codex_child_env());
}

}  // namespace larkspan::workspace
