// Writing a server-managed login into Codex's `auth.json` and taking it out again
// without ever destroying a login that the user or Codex wrote meanwhile: snapshots,
// a timestamped backup of the user's own login, a claim by rename, byte comparison,
// moves that never overwrite, and recovery of an interrupted update at the next start.
// Called by provisioning and the credential refresh; synchronous (blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "codex/login_cache/login_checks.hpp"

namespace larkspan::codex_login_cache {

inline constexpr std::string_view kClaimFilePrefix = ".lk-dev-auth-claimed-";
inline constexpr std::string_view kBackupInfix = ".lk-dev-backup-";

/// A file's bytes when the snapshot was taken (absent: no file) and its read limit.
struct FileSnapshot {
  std::filesystem::path path;
  std::optional<std::string> content;
  std::uint64_t limit = 0;
};

struct LoginSnapshots {
  FileSnapshot auth;
  FileSnapshot receipt;
};

enum class SnapshotVerdict : std::uint8_t {
  SameLogin = 0,
  SameAccountOtherToken = 1,
  Replaceable = 2,
  LeaveAlone = 3
};

enum class OfficialAuthDisposition : std::uint8_t { Installed = 0, PreservedExisting = 1, NotProvided = 2 };
/// "installed", "preserved_existing" or "not_provided".
std::string_view disposition_text(OfficialAuthDisposition disposition);

/// Puts back what an interrupted install or restore left: a lone claim file
/// becomes `auth.json` again, a stale one beside `auth.json` goes.
AppResult<void> recover_interrupted_update(const std::filesystem::path& auth_path);

/// Recovery first, then the snapshots of `auth.json` (1 MiB) and the receipt (32 KiB).
AppResult<LoginSnapshots> read_snapshots(const std::filesystem::path& auth_path,
                                         const std::filesystem::path& receipt_path);

SnapshotVerdict classify_auth_snapshot(const FileSnapshot& auth, std::string_view access_token,
                                       std::string_view account_id, UtcTime now);

/// The compact managed content ("chatgpt", the token twice, empty refresh token).
AppResult<std::string> build_managed_auth_json(std::string_view access_token, std::string_view account_id,
                                               std::string_view last_refresh, UtcTime now);

/// Installs the managed login over the snapshot: true when installed, false when
/// the file changed since the snapshot (the newer file kept).
AppResult<bool> install_managed_login(const LoginSnapshots& snapshots, std::string_view access_token,
                                      std::string_view account_id, std::string_view last_refresh,
                                      UtcTime now);

/// Puts back the snapshots after `installed` went in; the names of the failed steps.
std::vector<std::string> restore_codex_auth(const LoginSnapshots& snapshots, std::string_view installed);
std::vector<std::string> restore_codex_auth_step(const LoginSnapshots& snapshots,
                                                 std::string_view access_token, std::string_view account_id,
                                                 std::string_view last_refresh, UtcTime now);
std::vector<std::string> restore_snapshots(const LoginSnapshots& snapshots);
/// Writes the snapshot back (or deletes a file that had none).
AppResult<void> rollback_auth_cache(const FileSnapshot& snapshot);

/// An opened official login for provisioning.
struct OfficialLogin {
  std::string content;  // managed content
  bool replace_existing = false;
};

/// Installs the official login unless a login of the user's is there and may not
/// be replaced, or the file changed while it was compared (a login written
/// meanwhile always wins). With `replace_existing`, the user's own login is backed
/// up first. True: the existing login was preserved.
AppResult<bool> install_official_login(const OfficialLogin& login, const std::filesystem::path& auth_path);

/// The backup name of `auth.json` at a time: "auth.json.lk-dev-backup-20261215T140000Z".
std::filesystem::path backup_path(const std::filesystem::path& auth_path, UtcTime now);

}  // namespace larkspan::codex_login_cache
