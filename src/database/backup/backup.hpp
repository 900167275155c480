// Database backups: a consistent copy of the live database in `backups/`
// before any schema change, and pruning of old copies under the policy.
// Pruning only ever deletes files whose names this program writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/database.hpp"

namespace larkspan::database::backup {

/// Copies the live database into `<data folder>/backups/db_backup_<local time>.db`
/// (with "_1", "_2" ... on a clash) and prunes old copies. None when the
/// database file does not exist.
AppResult<std::optional<std::filesystem::path>> create_db_backup(Database& db);

/// Deletes the oldest backups while there are more than the retain count, and
/// while they take more than the byte limit (down to one). Never fails.
void prune_db_backups(const std::filesystem::path& folder, const BackupPolicy& policy);

/// True for the names create_db_backup writes: db_backup_YYYYMMDD_HHMMSS[_N].db
bool is_backup_file_name(std::string_view name);

/// Effective policy values: a retain count of 0 reads as 1, the byte limit is
/// raised to at least 64 MiB.
BackupPolicy effective_policy(std::optional<std::uint32_t> retain_count,
                              std::optional<std::uint64_t> max_total_bytes);

inline constexpr std::uint64_t kMinBackupBytes = 67'108'864ULL;

/// Stores a new policy in the settings and returns the effective one; a retain
/// count of 0 is refused with "backup_policy_invalid".
AppResult<BackupPolicy> save_backup_policy(std::uint32_t retain_count, std::uint64_t max_total_bytes);

/// The policy as the settings hold it now.
BackupPolicy current_backup_policy();

/// The access-log storage figures shown to the user.
struct AccessLogStorageStats {
  std::uint64_t database_bytes = 0;
  std::uint64_t body_bytes = 0;
  std::uint64_t rows = 0;
  std::uint64_t body_budget_bytes = 268'435'456ULL;

  friend bool operator==(const AccessLogStorageStats&, const AccessLogStorageStats&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = AccessLogStorageStats;
    return define("AccessLogStorageStats", field("databaseBytes", &S::database_bytes),
                  field("bodyBytes", &S::body_bytes), field("rows", &S::rows),
                  field("bodyBudgetBytes", &S::body_budget_bytes));
  }
};

}  // namespace larkspan::database::backup
