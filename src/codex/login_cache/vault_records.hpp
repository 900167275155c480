// The login vault record `codex-auth-receipt.json` (which official login from the
// maker's service was installed into Codex and how the background refresh reaches
// the service), the enciphered official login of a connection claim, and the
// expiry claim of a token. Read and written by the receipt file and the claim
// opener; the record never holds a token, and its sync key is never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"

namespace larkspan::codex_login_cache {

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
                  field("vaultRevision", &S::vault_revision),
                  field("issuanceSequence", &S::issuance_sequence),
                  field("credentialSnapshot", &S::credential_snapshot))
        .deny_unknown();
  }
};

/// The enciphered official login inside a connection claim.
struct CodexAuthEnvelope {
  std::uint32_t version = 0;
  std::string alg;
  std::string credential_id;
  std::uint64_t vault_revision = 0;
  std::uint64_t issuance_sequence = 0;
  std::string issued_at;
  bool replace_existing = false;
  std::string nonce;
  std::string ciphertext;

  static constexpr auto schema() {
    using namespace record;
    using S = CodexAuthEnvelope;
    return define("CodexAuthEnvelope", field("version", &S::version), field("alg", &S::alg),
                  field("credentialId", &S::credential_id), field("vaultRevision", &S::vault_revision),
                  field("issuanceSequence", &S::issuance_sequence), field("issuedAt", &S::issued_at),
                  field("replaceExisting", &S::replace_existing), field("nonce", &S::nonce),
                  field("ciphertext", &S::ciphertext))
        .deny_unknown();
  }
};

/// The compact bytes of a vault record (absent optional keys left out).
std::string write_vault_receipt(const VaultReceipt& receipt);

/// The strict reading of a vault record (no invariant checks; see `parse_vault_record`).
AppResult<VaultReceipt> parse_vault_receipt(std::string_view bytes);

/// The `exp` claim of a decoded token payload as signed 64-bit seconds: a larger
/// integer saturates, a fraction is truncated toward zero; a text, null, a missing
/// or repeated `exp` is a reading error.
AppResult<std::int64_t> parse_jwt_expiry(std::string_view payload);

}  // namespace larkspan::codex_login_cache
