/*
 * Copies the live database into a time-stamped file beside it, then deletes the oldest copies
 * until the policy is met. The stamp that goes into a new name is the shape the name check
 * accepts, and pruning relies on that check to leave foreign files alone, so the two must change
 * together. A copy counts once the online backup reports that it is done; until then any failure
 * removes the half-written file and returns before pruning, so a failed backup costs no older one.
 */
#include "database/backup/backup.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "base/config/paths.hpp"
#include "base/support/clock_text.hpp"
#include "settings/accessors.hpp"

namespace larkspan::database::backup {

namespace fs = std::filesystem;

namespace {

// Yields 15 characters such as "20240309_140507"; is_backup_file_name expects exactly this layout.
std::string local_stamp() {
  return clock_text::format_local(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_backup_file_name(std::string_view name) {
  constexpr std::string_view prefix = "db_backup_";
  constexpr std::string_view ext = ".db";
  if (!name.starts_with(prefix) || !name.ends_with(ext)) return false;
  // The prefix ends in "_" and the extension starts with ".", so they cannot overlap and this
  // length cannot wrap below zero. "db_backup_20240309_140507_2.db" leaves "20240309_140507_2".
  std::string_view stem = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  // YYYYMMDD_HHMMSS, optionally followed by _N
  if (stem.size() < 15 || !all_digits(stem.substr(0, 8)) || stem[8] != '_' ||
      !all_digits(stem.substr(9, 6))) {
    return false;
  }
  std::string_view rest = stem.substr(15);
  if (rest.empty()) return true;
  // A bare trailing "_" is refused, because all_digits is false for empty text.
  return rest[0] == '_' && all_digits(rest.substr(1));
}

// An absent value keeps the default of BackupPolicy. A given limit of 1,000,000 bytes becomes
// 67,108,864.
BackupPolicy effective_policy(std::optional<std::uint32_t> retain_count,
                              std::optional<std::uint64_t> max_total_bytes) {
  BackupPolicy p;
  if (retain_count) p.retain_count = *retain_count == 0 ? 1 : *retain_count;
  if (max_total_bytes) p.max_total_bytes = std::max(*max_total_bytes, kMinBackupBytes);
  return p;
}

AppResult<BackupPolicy> save_backup_policy(std::uint32_t retain_count, std::uint64_t max_total_bytes) {
  if (retain_count == 0) return fail(AppError::msg("backup_policy_invalid"));
  if (auto ok = settings::set_backup_policy(retain_count, max_total_bytes); !ok) return fail(ok.error());
  return current_backup_policy();
}

BackupPolicy current_backup_policy() {
  return BackupPolicy{settings::get_backup_retain_count(), settings::get_backup_max_total_bytes()};
}

AppResult<std::optional<fs::path>> create_db_backup(Database& db) {
  const fs::path& db_path = db.path();
  std::error_code ec;
  // No database file yet is a success with nothing to back up, not an error.
  if (!fs::exists(db_path, ec)) return std::optional<fs::path>{};
  if (!db_path.has_parent_path()) return fail(AppError::config("无效的数据库路径"));
  const fs::path folder = db_path.parent_path() / "backups";
  if (auto ok = config::ensure_dir(folder); !ok) return fail(ok.error());
  restrict_to_owner(folder);

  const std::string stem = "db_backup_" + local_stamp();
  fs::path target = folder / (stem + ".db");
  // Two backups within the same second share a stem, so the second one gets "_1", the third "_2".
  for (int n = 1; fs::exists(target, ec); ++n) target = folder / fmt::format("{}_{}.db", stem, n);

  {
    auto lock = db.lock("lk_dev_lib::database::backup");
    auto dest = Connection::open(target);
    if (!dest) return fail(dest.error());
    restrict_to_owner(target);
    // Its own error is dropped so that the caller sees why the backup failed.
    auto remove_target = [&] {
      std::error_code ignored;
      fs::remove(target, ignored);
    };
    auto backup = OnlineBackup::start(*dest, lock.conn());
    if (!backup) {
      *dest = Connection();
      remove_target();
      return fail(backup.error());
    }
    // A step of -1 copies all remaining pages in one call. The backup is finished and the
    // destination closed before the result is looked at, so the failure paths below delete a file
    // no longer held open here.
    auto step = backup->step(-1);
    backup->finish();
    *dest = Connection();
    if (!step) {
      remove_target();
      return fail(AppError::database("数据库备份失败: " + step.error().message));
    }
    // A step can end without an error and still not be complete, for example when the source is
    // busy; that copy is thrown away too.
    if (*step != OnlineBackup::StepResult::Done) {
      remove_target();
      return fail(AppError::database(fmt::format("数据库备份未完成: {}", OnlineBackup::state_name(*step))));
    }
  }
  prune_db_backups(folder, db.backup_policy());
  return std::optional<fs::path>(target);
}

void prune_db_backups(const fs::path& folder, const BackupPolicy& policy) {
  struct Entry {
    fs::path path;
    std::uint64_t size;
    fs::file_time_type modified;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code e1, e2, e3;
    if (!entry.is_regular_file(e1)) continue;
    // Only the names this program writes count as backups; a user's own
    // database file that happens to sit here is never touched.
    if (!is_backup_file_name(entry.path().filename().string())) continue;
    const auto size = entry.file_size(e2);
    const auto mtime = entry.last_write_time(e3);
    // A file whose size or time cannot be read is neither counted nor deleted.
    if (e1 || e2 || e3) continue;
    entries.push_back({entry.path(), size, mtime});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  std::uint64_t count = entries.size();
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  const std::uint64_t keep = policy.retain_count == 0 ? 1 : policy.retain_count;
  // Oldest first, stopping short of the last entry, so the newest backup survives whatever the
  // limits. With five files of 30 bytes, a limit of 100 and a count of 3, two go: 150 becomes 120,
  // then 90 with three left.
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    if (total <= policy.max_total_bytes && count <= keep) break;
    if (total > policy.max_total_bytes && count <= 1) break;
    std::error_code rm;
    fs::remove(entries[i].path, rm);
    if (rm) {
      spdlog::warn("删除旧数据库备份失败 {}: {}", entries[i].path.string(), rm.message());
      // The file is still there, so count and total stay as they are and the next newer one is
      // tried instead.
      continue;
    }
    --count;
    total = total >= entries[i].size ? total - entries[i].size : 0;
  }
}

}  // namespace larkspan::database::backup
