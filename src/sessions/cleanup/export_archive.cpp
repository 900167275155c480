/*
 * Copies chosen plan items into a ZIP file. run_export builds a new plan, widens the requested ids
 * with expand_descendants, resolves them through select_items and passes the exportable entries to
 * export_items, which adds them one by one through add_item and the zip_add helpers. An AddOutcome
 * travels back up that chain and decides whether the loop notes a failed item, goes on or gives
 * up. One CleanResult gathers counts and failures from the selection to the end, and its
 * destination is set once the archive is committed.
 */
#include "sessions/cleanup/export_archive.hpp"

#include <sys/stat.h>

#include <memory>
#include <unordered_set>

#include "base/runtime/exit_signal.hpp"
#include "base/support/path_text.hpp"
#include "base/support/text.hpp"
#include "sessions/cleanup/disk_walk.hpp"

namespace larkspan::sessions::cleanup {

namespace fs = std::filesystem;

namespace {

/// The result of a cancelled export: no archive, nothing counted.
void mark_cancelled(CleanResult& result) {
  result.cancelled = true;
  result.processed = 0;
  result.destination.reset();
}

/// Ends an export that was cancelled or cut: the partial archive goes, and an export the program's
/// exit cut has no result at all (the user runs it again after the next start).
std::expected<void, std::string> end_cut(zip::ZipWriter& archive, CleanResult& result) {
  archive.abandon();
  // An exit is reported as an error, a user's cancel as a normal result with the cancelled flag;
  // the exit is tested first, so it wins when both happened.
  if (runtime::exit_begun()) return std::unexpected(std::string(runtime::kStoppedAtExitText));
  mark_cancelled(result);
  return {};
}

/// Adds the item's paths; Done when all are in the archive.
zip::AddOutcome add_item(zip::ZipWriter& archive, const SelectionEntry& entry, std::span<char> buffer,
                         const std::atomic<bool>& cancel) {
  for (const auto& path : entry.item.paths) {
    const auto metadata = link_metadata(path);
    // A path that is gone by now or is a link is passed over without failing the item.
    if (!metadata || S_ISLNK(metadata->st_mode)) continue;
    // The group id becomes the top folder in the archive, as in larkspanLogs/lk-dev_1.log.
    const std::string name = entry.group_id + "/" + path.filename().string();
    const auto outcome = S_ISDIR(metadata->st_mode) ? zip_add_folder(archive, path, name, buffer, cancel)
                                                    : zip_add_file(archive, path, name, buffer, cancel);
    if (outcome != zip::AddOutcome::Done) return outcome;
  }
  return zip::AddOutcome::Done;
}

}  // namespace

std::expected<fs::path, std::string> check_destination(std::string_view given) {
  const auto bad = std::unexpected(std::string(kBadDestination));
  if (!path_text::is_whole(given)) return bad;
  const fs::path path{std::string(given)};
  if (!path.is_absolute()) return bad;
  const std::string extension = path.extension().string();
  // extension() keeps the dot: out.ZIP gives .ZIP, compared as ZIP. The size test comes first
  // because substr(1) throws on an empty string.
  if (extension.size() < 2 || !text::ascii_iequals(extension.substr(1), "zip")) return bad;
  const fs::path parent = path.parent_path();
  struct stat metadata {};
  // stat follows links, so a link to a folder is accepted as the parent.
  if (parent.empty() || parent == path || ::stat(parent.c_str(), &metadata) != 0 ||
      !S_ISDIR(metadata.st_mode))
    return bad;
  return path;
}

std::vector<std::string> expand_descendants(const std::vector<CleanGroup>& groups,
                                            const std::vector<std::string>& requested) {
  std::unordered_set<std::string> known;
  for (const auto& group : groups) {
    for (const auto& item : group.items) known.insert(item.id);
  }
  // wanted keeps a fork's id from being added twice; known drops forks the plan does not hold.
  std::unordered_set<std::string> wanted(requested.begin(), requested.end());
  std::vector<std::string> ids = requested;
  for (const auto& group : groups) {
    for (const auto& item : group.items) {
      if (!wanted.contains(item.id)) continue;
      for (const auto& descendant : item.descendants) {
        // Descendants carry no group prefix, so a fork b in codexSessions is looked up as
        // codexSessions:b.
        std::string id = group.id + ":" + descendant;
        if (!known.contains(id) || wanted.contains(id)) continue;
        wanted.insert(id);
        ids.push_back(std::move(id));
      }
    }
  }
  return ids;
}

zip::AddOutcome zip_add_file(zip::ZipWriter& archive, const fs::path& path, std::string_view entry_name,
                             std::span<char> buffer, const std::atomic<bool>& cancel) {
  return archive.add_file(entry_name, path, buffer, &cancel);
}

zip::AddOutcome zip_add_folder(zip::ZipWriter& archive, const fs::path& folder, const std::string& prefix,
                               std::span<char> buffer, const std::atomic<bool>& cancel) {
  for (const auto& entry : list_dir_sorted(folder)) {
    const std::string name = prefix + "/" + entry.name;
    // Links, sockets and other kinds keep Done and are passed over. An empty folder leaves no
    // trace, since entries are made for files.
    zip::AddOutcome outcome = zip::AddOutcome::Done;
    if (entry.is_folder()) {
      outcome = zip_add_folder(archive, entry.path, name, buffer, cancel);
    } else if (entry.is_plain_file()) {
      outcome = zip_add_file(archive, entry.path, name, buffer, cancel);
    }
    if (outcome != zip::AddOutcome::Done) return outcome;
  }
  return zip::AddOutcome::Done;
}

std::expected<void, std::string> export_items(const fs::path& destination,
                                              const std::vector<SelectionEntry>& entries,
                                              const CleanupControl& control, CleanResult& result) {
  const auto failed = std::unexpected(std::string(kExportFailed));
  auto archive = zip::ZipWriter::create(destination);
  if (!archive) return failed;
  const auto buffer = std::make_unique<char[]>(zip::kCopyBufferBytes);
  const std::span<char> copy(buffer.get(), zip::kCopyBufferBytes);
  const auto& cancel = control.cancel_flag();
  std::uint64_t done = 0;
  for (const auto& entry : entries) {
    if (cancel.load() || runtime::exit_begun()) return end_cut(*archive, result);
    emit_progress("export", done, entries.size(), archive->bytes_in(), entry.item.label);
    // Counted before the outcome is known, so a failed item moves progress on too: three items
    // report 0, 1 and 2, then 3 of 3 after the commit.
    ++done;
    switch (add_item(*archive, entry, copy, cancel)) {
      case zip::AddOutcome::Done:
        ++result.processed;
        break;
      // An unreadable item is noted and the loop goes on; a write failure below ends the whole
      // export.
      case zip::AddOutcome::ReadFailed:
        push_failure(result, entry.item.id, entry.item.label, "readFailed");
        break;
      case zip::AddOutcome::Cancelled:
        return end_cut(*archive, result);
      case zip::AddOutcome::WriteFailed:
        return failed;  // dropping the writer removes its file
    }
  }
  if (!archive->commit()) return failed;
  // An export copies and deletes nothing, so no space is freed.
  result.freed_bytes = 0;
  result.destination = display_path(destination);
  emit_progress("export", entries.size(), entries.size(), archive->bytes_in(), "");
  return {};
}

std::expected<CleanResult, std::string> run_export(const CleanHomes& homes,
                                                   const std::vector<std::string>& ids,
                                                   const fs::path& destination,
                                                   const CleanupControl& control) {
  CleanResult result;
  std::vector<CleanGroup> plan;
  try {
    // Ids are resolved against the disk as it is now; a standard exception from the walk becomes
    // the plain export error.
    plan = build_clean_plan(homes);
  } catch (const std::exception&) {
    return std::unexpected(std::string(kExportFailed));
  }
  const auto selection = select_items(plan, expand_descendants(plan, ids), result);
  std::vector<SelectionEntry> exportable;
  for (const auto& entry : selection) {
    if (entry.exportable) {
      exportable.push_back(entry);
    } else {
      push_failure(result, entry.item.id, entry.item.label, "notExportable");
    }
  }
  auto written = export_items(destination, exportable, control, result);
  if (!written) return std::unexpected(written.error());
  return result;
}

}  // namespace larkspan::sessions::cleanup
