// The team memory extension in Codex's home: where its files live, the exact form of a
// resource file and of the instructions file, the manifest of the resource files this
// program wrote, the writer that installs a set of team resources and the readers that
// list and parse them back. Called by apply (write, under the team memory lock), mark
// wrong, the status and the citation report (read). Deletes only files the manifest lists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "memory/team_records.hpp"

namespace larkspan::memory {

namespace team {

inline constexpr int kInstructionsVersion = 1;
inline constexpr std::size_t kMaxRepoChars = 200;
inline constexpr std::size_t kMaxHintChars = 400;

/// Codex home / memories / extensions / larkspan-team.
std::filesystem::path extension_dir(const std::filesystem::path& codex_home);
/// The extension folder's "resources".
std::filesystem::path resources_dir(const std::filesystem::path& codex_home);
/// "manifest.json" in the team memory state folder.
std::filesystem::path manifest_path(const std::filesystem::path& data_dir);

/// The resource files this program keeps.
struct Manifest {
  std::vector<std::string> files;
  std::optional<std::string> updated_at;

  static constexpr auto schema() {
    using namespace record;
    using S = Manifest;
    return define("Manifest", field("files", &S::files).defaulted(),
                  field("updated_at", &S::updated_at).write_null());
  }
};

/// The manifest. A missing file is empty. A damaged one is set aside with a warning and
/// written again listing every resource file in `resources_folder`: the folder is the
/// program's own, so a lost list never leaves its files unmanaged. A file that cannot be read
/// is the error "read {path}: {error}" (nothing may be saved over it).
std::expected<Manifest, std::string> read_manifest(const std::filesystem::path& path,
                                                   const std::filesystem::path& resources_folder);
/// `read_manifest` for readers: a file that cannot be read is logged and taken as listing
/// every resource file in the folder.
Manifest load_manifest(const std::filesystem::path& path, const std::filesystem::path& resources_folder);
/// Creates the state folder and writes the manifest.
std::expected<void, std::string> write_manifest(const std::filesystem::path& path, const Manifest& manifest);

/// One bullet of a resource file.
struct ParsedEntry {
  std::string id;
  std::string text;
  std::uint64_t line = 0;
  bool failure = false;
};

/// One resource file found in the resources folder.
struct WrittenResource {
  std::string file;
  std::string slug;
  std::string repo;
  std::optional<std::int64_t> modified;  // Unix milliseconds
  bool managed = false;
  std::vector<ParsedEntry> entries;
};

/// The instructions file's first line.
std::string instructions_marker();
/// The whole instructions file.
std::string instructions_text();

/// The text of one resource file written at `updated_at`.
std::string resource_text(const TeamResource& resource, const std::vector<std::string>& hints,
                          std::string_view updated_at);

/// Installs the resources: instructions, one file per resource, the manifest; deletes
/// files no longer listed only when `authoritative`.
std::expected<void, std::string> write_team_memory(
    const std::filesystem::path& codex_home, const std::filesystem::path& data_dir,
    const std::vector<TeamResource>& resources, const std::map<std::string, std::vector<std::string>>& hints,
    bool authoritative);

/// Every "*.md" of the resources folder: managed first, then by file name.
std::vector<WrittenResource> list_written_resources(const std::filesystem::path& codex_home,
                                                    const std::filesystem::path& data_dir);

/// The bullets of a resource file's text.
std::vector<ParsedEntry> parse_resource_md(std::string_view text);

}  // namespace team

namespace citation_report {
/// True when a cited path names the resource's file (equal, or ending in "/" or "\" and the name).
bool entry_matches_path(const team::WrittenResource& resource, std::string_view path);
}  // namespace citation_report

}  // namespace larkspan::memory
