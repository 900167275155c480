// The vault receipt file `codex-auth-receipt.json` in the data folder: read with
// every invariant checked, built from an applied claim, saved atomically (0600),
// and set aside when corrupt. Called by provisioning, the managed-connection
// loader and start-up; a receipt unreadable because of its path is never replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "codex/login_cache/vault_records.hpp"

namespace larkspan::codex_login_cache {

/// Largest record read or written, in bytes.
inline constexpr std::size_t kMaxRecordBytes = 32'768;

/// What a connection code applied: the claim and the envelope's credential.
struct AppliedClaim {
  std::string claim_id;
  std::string credential_id;
  std::uint64_t vault_revision = 0;
  std::uint64_t issuance_sequence = 0;
};

/// `codex-auth-receipt.json` in the data folder.
std::filesystem::path get_receipt_path();

/// None when the file does not exist; "登录保险库记录路径无效" for a link, a folder or a
/// file over the size limit; the format error of `parse_vault_record`.
AppResult<std::optional<VaultReceipt>> read_vault_record(const std::filesystem::path& path);
/// As `read_vault_record`, but a record that fails its format checks is renamed to
/// "codex-auth-receipt.json.corrupt" (logged) and reads as none.
AppResult<std::optional<VaultReceipt>> quarantine_corrupt_record(const std::filesystem::path& path);
/// The record in its strict form with every invariant checked, else "登录保险库记录格式无效".
AppResult<VaultReceipt> parse_vault_record(std::string_view bytes);
/// Writes the record atomically, owner-only.
AppResult<void> save_vault_record(const std::filesystem::path& path, const VaultReceipt& record);
AppResult<VaultReceipt> build_vault_receipt(const AppliedClaim& claim, std::string_view origin,
                                            const std::optional<std::string>& sync_key);
/// Refuses a claim applied before or a configuration not newer than the receipt's.
AppResult<void> check_newer_than_receipt(const VaultReceipt& saved, const AppliedClaim& claim);

}  // namespace larkspan::codex_login_cache

namespace larkspan::codex_login_cache {

/// After a newer credential snapshot went in: sets the record's snapshot and vault
/// revisions to `revision` and saves it at `path`. Refuses a record without
/// background sync settings and a revision that does not advance.
AppResult<void> advance_snapshot_revision(
    const codex_login_cache::VaultReceipt& record, std::uint64_t revision,
    const std::filesystem::path& path = codex_login_cache::get_receipt_path());

}  // namespace larkspan::codex_login_cache
