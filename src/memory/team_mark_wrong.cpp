/*
 * Records or clears a wrong mark in the suppression map and, when marking, also takes the matching
 * bullets out of the Markdown resource file. The slug check and the manifest read come first, then
 * the map is saved, then the resource file is rewritten or deleted; the manifest is written last,
 * and only after a deletion. Clearing a mark ends once the map is saved, so it puts no bullet
 * back.
 */
#include "memory/team_mark_wrong.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/support/text.hpp"
#include "memory/team_files.hpp"
#include "memory/team_records.hpp"

namespace larkspan::memory::team {

namespace fs = std::filesystem;

std::expected<void, std::string> mark_wrong(const fs::path& codex_home, const fs::path& data_dir,
                                            std::string_view slug, std::string_view entry_id, bool wrong) {
  if (!judge::is_valid_slug(slug)) return std::unexpected(std::string("memory.badSlug"));
  auto read = read_suppressed(data_dir);
  if (!read) return std::unexpected(std::move(read.error()));
  // A mark edits the resource file the manifest lists: a manifest that cannot be read fails
  // the mark before anything is saved, never leaving an entry marked but still written.
  const fs::path manifest_file = manifest_path(data_dir);
  std::optional<Manifest> manifest;
  if (wrong) {
    auto read_manifest_file = read_manifest(manifest_file, resources_dir(codex_home));
    if (!read_manifest_file) return std::unexpected(std::move(read_manifest_file.error()));
    manifest = std::move(*read_manifest_file);
  }
  auto map = std::move(*read);
  // Indexing adds an empty list for an unknown slug; save_suppressed leaves empty lists out, so
  // clearing an absent mark stores nothing for it.
  auto& ids = map[std::string(slug)];
  const auto found = std::find(ids.begin(), ids.end(), entry_id);
  if (found != ids.end() && !wrong) ids.erase(found);
  if (found == ids.end() && wrong) ids.emplace_back(entry_id);
  if (auto saved = save_suppressed(data_dir, map); !saved) return saved;
  if (!wrong) return {};

  const std::string name = std::string(slug) + ".md";
  // A file the manifest does not list is left untouched; the saved mark alone counts as success.
  if (std::find(manifest->files.begin(), manifest->files.end(), name) == manifest->files.end()) return {};
  const fs::path path = resources_dir(codex_home) / name;
  const auto text = read_text_file(path);
  if (!text) return {};

  std::string kept;
  bool dropped = false;
  for (std::size_t start = 0; start < text->size();) {
    const auto end = text->find('\n', start);
    // The newline stays part of the line, so kept lines are copied byte for byte, whatever their
    // line ending.
    const std::size_t stop = end == std::string::npos ? text->size() : end + 1;
    const std::string_view line = std::string_view(*text).substr(start, stop - start);
    start = stop;
    std::string_view body = line;
    if (body.ends_with('\n')) body.remove_suffix(1);
    if (body.ends_with('\r')) body.remove_suffix(1);
    // The id is computed again from the trimmed text after "- ", and each bullet that yields it is
    // dropped, duplicates included.
    if (body.size() >= 2 && body.starts_with("- ") &&
        collect::entry_id(larkspan::text::trim(body.substr(2))) == entry_id) {
      dropped = true;
      continue;
    }
    kept.append(line);
  }
  if (!dropped) return {};
  // Once no entry parses from the remaining text, the file is deleted instead of written back,
  // even if other lines remain.
  if (!parse_resource_md(kept).empty()) return write_file(path, kept);

  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(fmt::format("remove {}: {}", path.string(), ec.message()));
  std::erase(manifest->files, name);
  return write_manifest(manifest_file, *manifest);
}

}  // namespace larkspan::memory::team
