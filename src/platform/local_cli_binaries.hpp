// Where the outside command-line agents (Claude Code, Kimi Code) are installed:
// the built-in catalogue rows the local CLI tasks use and the search of their
// executables on PATH and in the usual install folders. Called by the local CLI
// drivers on the blocking pool; only looks at the file system.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace larkspan::platform::local_cli {

/// Every existing executable of the catalogue row `id`, in search order, without
/// repeats; an unknown id gives an empty list.
std::vector<std::filesystem::path> find_cli_binary(std::string_view id);

}  // namespace larkspan::platform::local_cli
