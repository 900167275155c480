// The login vault record `codex-auth-receipt.json`: which official login from the
// maker's service was installed into Codex, its revision, and how the background
// credential refresh reaches the service. Read by start-up (the managed launch-at-login
// migration); never logs or shows the record's sync key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"

namespace larkspan::codex_auth_vault {

/// Largest record read or written, in bytes.
inline constexpr std::size_t kMaxRecordBytes = 32'768;

/// How the background refresh fetches newer credentials for the installed login.
struct CredentialSnapshotReceipt {
  std::string control_plane_origin;
  std::uint64_t snapshot_revision = 0;
  std::optional<std::string> api_key;  // a secret

  static constexpr auto schema() {
    using namespace record;
    using S = CredentialSnapshotReceipt;
    return define("CredentialSnapshotReceipt", field("controlPlaneOrigin", &S::control_plane_origin),
                  field("snapshotRevision", &S::snapshot_revision), field("apiKey", &S::api_key))
        .deny_unknown();
  }
};

/// The vault record.
struct VaultReceipt {
  std::optional<std::string> claim_id;
  std::string credential_id;
  std::uint64_t vault_revision = 0;
  std::optional<std::uint64_t> issuance_sequence;
  std::optional<CredentialSnapshotReceipt> credential_snapshot;

  static constexpr auto schema() {
    using namespace record;
    using S = VaultReceipt;
    return define("VaultReceipt", field("claimId", &S::claim_id), field("credentialId", &S::credential_id),
                  field("vaultRevision", &S::vault_revision), field("issuanceSequence", &S::issuance_sequence),
                  field("credentialSnapshot", &S::credential_snapshot))
        .deny_unknown();
  }
};

/// `codex-auth-receipt.json` in the data folder.
std::filesystem::path get_receipt_path();

/// None when the file does not exist; "登录保险库记录路径无效" for a link, a folder or a
/// file over the size limit; the format error of `parse_vault_record`. The bytes read
/// are wiped.
AppResult<std::optional<VaultReceipt>> read_vault_record(const std::filesystem::path& path);

/// The record in its strict form with every invariant checked, else "登录保险库记录格式无效".
AppResult<VaultReceipt> parse_vault_record(std::string_view bytes);

/// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" or "_"; else "官方登录凭据标识格式无效".
AppResult<void> validate_credential_id(std::string_view text);

/// 1 to 8,192 bytes of UTF-8 without control characters; else
/// "登录保险库记录中的后台同步凭据格式无效".
AppResult<void> check_sync_credential_text(std::string_view text);

/// Canonical unpadded base64url of exactly `bytes` bytes; else "配置与登录 Key 格式无效".
AppResult<std::string> decode_base64url_field(std::string_view text, std::size_t bytes);

}  // namespace larkspan::codex_auth_vault
