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
BackupPolicy effective_policy(std::optional<std::uint32_t> retain_count, std::optional<std::uint64_t> max_total_bytes);

inline constexpr std::uint64_t kMinBackupBytes = 67'108'864ULL;

}  // namespace larkspan::database::backup
