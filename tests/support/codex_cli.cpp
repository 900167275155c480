/*
 * Picks the first codex path that exists: the one named in LARKSPAN_CODEX_CLI, then the one under
 * LK_BUILD_DIR.
 */
#include "support/codex_cli.hpp"

#include <cstdlib>

namespace larkspan::testing {

std::optional<std::filesystem::path> codex_cli_path() {
  if (const char* explicit_path = std::getenv("LARKSPAN_CODEX_CLI")) {
    // A variable that names a missing file is no error; the search goes on in the build tree.
    if (std::filesystem::exists(explicit_path)) return std::filesystem::path(explicit_path);
  }
  const auto path = std::filesystem::path(LK_BUILD_DIR) / "codex-cli" / "node_modules" / ".bin" / "codex";
  if (std::filesystem::exists(path)) return path;
  return std::nullopt;
}

}  // namespace larkspan::testing
