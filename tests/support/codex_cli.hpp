// Where the tests find the real Codex CLI that `make test` installs into the
// build tree (scripts/install-codex-cli.sh).
#pragma once

#include <filesystem>
#include <optional>

namespace larkspan::testing {

/// The pinned `codex` executable, or nothing when it is not installed.
std::optional<std::filesystem::path> codex_cli_path();

}  // namespace larkspan::testing
