// The skills-sync key and the vault cryptography: making, writing and reading the
// sync key, deriving the vault keys, object identifiers, sealing and opening skill
// packages, and signing server requests. Used by the sync client, the run and the
// commands. Never logs; every secret buffer is wiped before it is released.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/support/crypto_primitives.hpp"

namespace larkspan::skills::vault {

/// The domain labels of the format: the same on every device that shares a vault.
inline constexpr std::string_view kCheckLabel = "larkspan-skills-sync/v1/key-check";
inline constexpr std::string_view kEncryptionLabel = "larkspan-skills-sync/v1/encryption";
inline constexpr std::string_view kSigningLabel = "larkspan-skills-sync/v1/signing";
inline constexpr std::string_view kObjectIdLabel = "larkspan-skills-sync/v1/object-id";
inline constexpr std::string_view kVaultLabel = "larkspan-skills-sync/v1/vault";
inline constexpr std::string_view kSealLabel = "larkspan-skills-sync/v1/seal";
inline constexpr std::string_view kObjectLabel = "larkspan-skills-sync/v1/object";
inline constexpr std::string_view kRequestLabel = "larkspan-skills-sync/v1/request";

/// The sync key's version prefix.
inline constexpr std::string_view kKeyPrefix = "lks1.";
/// Length of a sync key text.
inline constexpr std::size_t kKeyLength = 61;
/// Size of the smallest sealed object (empty package).
inline constexpr std::size_t kSealedOverhead = 117;

/// 32 secret bytes, wiped when released.
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(const crypto::Bytes32& bytes) : bytes_(bytes) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { crypto::wipe(bytes_); }
  const crypto::Bytes32& bytes() const { return bytes_; }
  crypto::Bytes32& bytes() { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  crypto::Bytes32 bytes_;
};

/// The keys of one vault, all derived from the sync secret; never stored.
struct VaultKeys {
  std::string vault_id;      // 32 lower-case hex digits
  Secret object_id_key;      // HMAC-SHA256 key of object identifiers
  Secret encryption_secret;  // X25519 private key (clamped when used)
  crypto::Bytes32 encryption_public{};
  Secret signing_seed;  // Ed25519 seed
  crypto::Bytes32 signing_public{};

  std::string_view encryption_public_view() const {
    return {reinterpret_cast<const char*>(encryption_public.data()), encryption_public.size()};
  }
  std::string_view signing_public_view() const {
    return {reinterpret_cast<const char*>(signing_public.data()), signing_public.size()};
  }
};
using SharedKeys = std::shared_ptr<const VaultKeys>;

enum class KeyError : std::uint8_t { BadKey, BadKeyChecksum };
/// "bad_key" or "bad_key_checksum".
std::string_view key_error_code(KeyError error);

/// 32 bytes from the system random source, or the source's error text.
std::expected<Secret, std::string> new_sync_secret();
/// The first 3 bytes of SHA-256(check label ‖ secret).
std::array<std::uint8_t, 3> key_checksum(const Secret& secret);
/// "lks1." and the upper-case Base32 of secret ‖ checksum: 61 characters.
std::string format_sync_key(const Secret& secret);
/// Reads a key typed in any case, with white space and hyphens anywhere.
std::expected<Secret, KeyError> parse_sync_key(std::string_view text);
/// The vault keys of a secret.
SharedKeys derive_vault_keys(const Secret& secret);

/// The object identifier of a skill: 32 lower-case hex digits.
std::string object_id(const VaultKeys& keys, std::string_view root, std::string_view name);

enum class SealedObjectError : std::uint8_t { Malformed, Signature, EphemeralKey, Decrypt };
std::string_view sealed_object_error_text(SealedObjectError error);

/// The sealed form of a package bound to this vault and identifier; or an error text.
std::expected<std::string, std::string> seal_object(const VaultKeys& keys, std::string_view id,
                                                    std::string_view package);
/// The package inside a sealed object, checked against this vault's own keys.
std::expected<std::string, SealedObjectError> open_sealed_object(const VaultKeys& keys, std::string_view id,
                                                                 std::string_view sealed);

/// The Base64url (unpadded, 86 characters) Ed25519 signature of a request:
/// request label, method, path, time and body digest joined by zero bytes.
std::string sign_request(const VaultKeys& keys, std::string_view method, std::string_view path,
                         std::string_view time, std::string_view body_sha256_hex);

}  // namespace larkspan::skills::vault
