// The outside command-line coding agents the program knows: the built-in catalogue
// (ids, labels, binary names, install folders below the home folder, the quota-check
// arguments) and the search of their executables on PATH and in the usual install
// folders. Called by the local CLI tasks and the capability scan on the blocking pool;
// only looks at the file system, never runs anything.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace larkspan::platform::local_cli {

/// One row of the catalogue.
struct LocalCliCatalogEntry {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> binaries;    // tried in order
  std::vector<std::string_view> extra_dirs;  // below the home folder
  /// The arguments of a one-prompt quota check (the prompt follows them); none when
  /// the agent has no such mode.
  std::optional<std::vector<std::string_view>> quota_args;
};

/// The 18 rows, in their fixed order.
std::span<const LocalCliCatalogEntry> catalog();
/// The row with that id, or none.
const LocalCliCatalogEntry* catalog_entry(std::string_view id);

/// The folders searched for a row, in order: PATH (empty and relative entries skipped:
/// they stand for the current folder), the row's folders below `home`, the usual user
/// install folders, APPDATA/npm, the Homebrew and /usr/local folders, then every
/// ".nvm/versions/node/<v>/bin" in descending path order.
std::vector<std::filesystem::path> candidate_dirs(const std::filesystem::path& home,
                                                  const LocalCliCatalogEntry& entry);

/// The first existing non-folder of the row: each binary name over every folder,
/// tried as ".exe", ".cmd", then bare.
std::optional<std::filesystem::path> locate_cli_binary(const std::filesystem::path& home,
                                                       const LocalCliCatalogEntry& entry);

/// Every existing executable of the catalogue row `id`, in search order, without
/// repeats; an unknown id gives an empty list. The row's own folders come first.
std::vector<std::filesystem::path> find_cli_binary(std::string_view id);

}  // namespace larkspan::platform::local_cli
