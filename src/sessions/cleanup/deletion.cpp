/*
 * Carries out a clean-up request. run_deletion rebuilds the plan and selects from it, delete_items
 * walks the selection, and handle_entry sends each entry to file removal, a database vacuum or the
 * Codex tool. Each handler returns either a byte count, which is added to the freed total, or a
 * short reason code, which is recorded against that item before the loop goes on. Those codes are
 * string literals, so the views stay valid after the functions return.
 */
#include "sessions/cleanup/deletion.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "base/support/text.hpp"
#include "codex/cli/run_command.hpp"
#include "database/sqlite.hpp"
#include "sessions/cleanup/disk_walk.hpp"

namespace larkspan::sessions::cleanup {

namespace fs = std::filesystem;

namespace {

constexpr int kVacuumBusyTimeoutMs = 5'000;

// stat follows links, so a link whose target is gone counts as absent.
bool exists_following_links(const fs::path& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0;
}

bool any_exists(const std::vector<fs::path>& paths) {
  return std::any_of(paths.begin(), paths.end(), exists_following_links);
}

/// The session steps: recent and missing files first, then the Codex tool.
std::expected<std::uint64_t, std::string_view> delete_session(const CleanItem& item,
                                                              const DeleteTools& tools) {
  // The order decides the reason reported: a recent session is refused before its files are looked
  // at, and one whose files are already gone succeeds even without a Codex tool.
  if (item.recent) return std::unexpected("recent");
  if (!item.thread_id) return std::unexpected("sessionDeleteFailed");
  if (!any_exists(item.paths)) return item.bytes;  // already gone: nothing to ask Codex
  if (!tools.codex_binary) return std::unexpected("noBinary");
  codex_cli::CodexCommand command;
  command.time_limit = kSessionDeleteLimit;
  command.program = *tools.codex_binary;
  command.args = {"delete", "--force", *item.thread_id};
  command.working_dir = tools.codex_home;
  command.codex_home = tools.codex_home;
  const auto run = codex_cli::run_codex_command(command);
  if (!run) return std::unexpected("sessionDeleteFailed");
  if (!run->success) return std::unexpected(classify_delete_error(run->stderr_bytes));
  // A successful exit is not enough: if even one of the files remains, the session counts as not
  // deleted.
  if (any_exists(item.paths)) return std::unexpected("sessionDeleteFailed");
  return item.bytes;
}

std::expected<std::uint64_t, std::string_view> handle_entry(const SelectionEntry& entry,
                                                            const DeleteTools& tools) {
  switch (entry.action) {
    case CleanAction::DeleteFiles:
      return remove_paths(entry.item.paths, entry.item.bytes);
    case CleanAction::Vacuum:
      // front() on an empty vector is undefined, hence the check. Only the first path is used,
      // because vacuum_database works out the side files from it.
      if (entry.item.paths.empty()) return std::unexpected("vacuumFailed");
      return vacuum_database(entry.item.paths.front());
    case CleanAction::DeleteSession:
      return delete_session(entry.item, tools);
    case CleanAction::None:
      break;
  }
  // Reached for CleanAction::None. Leaving out a default label lets the compiler warn when a new
  // action is not handled.
  return std::unexpected("notFound");
}

}  // namespace

std::expected<std::uint64_t, std::string_view> remove_paths(const std::vector<fs::path>& paths,
                                                            std::uint64_t bytes) {
  // Stops at the first error without undoing anything, so a "removeFailed" item may have lost its
  // earlier paths. On success the result is the caller's figure, not a new measurement.
  for (const auto& path : paths) {
    const auto metadata = link_metadata(path);
    if (!metadata) continue;
    std::error_code error;
    if (S_ISDIR(metadata->st_mode)) {
      fs::remove_all(path, error);
    } else {
      fs::remove(path, error);
    }
    // A path that vanished between the metadata check and the removal has reached the wanted
    // state, so that error is ignored.
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected("removeFailed");
  }
  return bytes;
}

std::expected<std::uint64_t, std::string_view> vacuum_database(const fs::path& database) {
  const std::uint64_t before = files_size(with_side_files(database));
  {
    // The inner block closes the connection before the files are measured again, since SQLite can
    // remove its side files on close. The busy timeout lets a lock held elsewhere clear for up to
    // five seconds.
    auto connection = database::Connection::open_existing(database);
    if (!connection || !connection->set_busy_timeout(kVacuumBusyTimeoutMs) ||
        !connection->exec("PRAGMA wal_checkpoint(TRUNCATE); VACUUM;"))
      return std::unexpected("vacuumFailed");
  }
  const std::uint64_t after = files_size(with_side_files(database));
  // The sizes are unsigned, so growth must not be subtracted: 900 to 400 gives 500, while 400 to
  // 420 gives 0 and not a huge number.
  return before > after ? before - after : 0;
}

std::string_view classify_delete_error(std::string_view stderr_bytes) {
  const std::string text = text::ascii_lower(text::lossy_utf8(stderr_bytes));
  // Tested first, so a message containing both phrases is reported as referencedByFork. The text
  // is lower-cased beforehand, so these phrases must be written in lower case.
  if (text.find("forked history still references") != std::string::npos) return "referencedByFork";
  if (text.find("not found") != std::string::npos) return "notFound";
  return "sessionDeleteFailed";
}

std::uint64_t delete_items(const std::vector<SelectionEntry>& selection, const DeleteTools& tools,
                           const CleanupControl& control, CleanResult& result) {
  std::uint64_t freed = 0;
  std::uint64_t done = 0;
  for (const auto& entry : selection) {
    if (control.cancelled()) {
      result.cancelled = true;
      break;
    }
    emit_progress("delete", done, selection.size(), freed, entry.item.label);
    // Counts entries started, including those that then fail, whereas result.processed counts
    // successes only.
    ++done;
    // Checked per item: Codex may have started since the last one.
    if (entry.requires_codex_stopped && tools.codex_running && tools.codex_running()) {
      push_failure(result, entry.item.id, entry.item.label, "codexRunning");
      continue;
    }
    const auto handled = handle_entry(entry, tools);
    if (!handled) {
      push_failure(result, entry.item.id, entry.item.label, handled.error());
      continue;
    }
    ++result.processed;
    freed += *handled;
  }
  return freed;
}

std::expected<CleanResult, std::string> run_deletion(const CleanHomes& homes,
                                                     const std::vector<std::string>& ids,
                                                     const DeleteTools& tools,
                                                     const CleanupControl& control) {
  CleanResult result;
  std::vector<CleanGroup> plan;
  try {
    // The caller supplies only ids; paths, sizes and the recent mark come from this new plan, so
    // an old scan cannot decide what is deleted.
    plan = build_clean_plan(homes);
  } catch (const std::exception&) {
    return std::unexpected(std::string(kScanFailed));
  }
  const auto selection = select_items(plan, ids, result);
  const std::uint64_t freed = delete_items(selection, tools, control, result);
  // For three entries an uncancelled loop reports 0, 1 and 2 of 3, and this event brings it to 3
  // of 3.
  emit_progress("delete", selection.size(), selection.size(), freed, "");
  result.freed_bytes = freed;
  return result;
}

}  // namespace larkspan::sessions::cleanup
