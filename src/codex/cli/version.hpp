// Reading the version the Codex command-line tool prints and choosing the newest of
// several installations. Pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex/cli/run_command.hpp"

namespace larkspan::codex_cli {

/// The installation chosen: the executable's path as found and the version it reported.
struct CodexCliLocation {
  std::filesystem::path path;
  std::string version;
  bool operator==(const CodexCliLocation&) const = default;
};

/// The version after "codex-cli " in a successful run's trimmed standard output
/// (1 to 100 bytes, one line); nothing otherwise.
std::optional<std::string> parse_codex_version(const CodexCommandOutput& output);

/// The first non-empty line of standard error, route tokens removed, at most 200
/// characters; empty when there is no such line.
std::string redact_version_output(std::string_view stderr_bytes);

/// The numeric key of a version: the leading pieces (split at ".", "-", "+") that are
/// unsigned 64-bit decimal numbers.
std::vector<std::uint64_t> version_key(std::string_view version);

/// The newest entry; the earlier one wins among equal keys. Nothing for an empty list.
std::optional<CodexCliLocation> choose_newest_codex(
    const std::vector<std::pair<std::filesystem::path, std::string>>& found);

}  // namespace larkspan::codex_cli
