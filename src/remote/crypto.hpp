// Remote control's key layer: the pairing secret and its token text, the room
// keys derived from it, the session keys and handshake proofs, and the error
// type of the key and session layers. Used by the session, configuration, relay
// and commands. Pure functions; every secret buffer here is wiped when released.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/support/crypto_primitives.hpp"
#include "base/support/secret_text.hpp"

namespace larkspan::remote::crypto {

using larkspan::SecretText;
using larkspan::crypto::Bytes32;

/// A 32-byte secret that wipes itself when released.
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  explicit SecretBytes(const Bytes32& bytes) : bytes_(bytes) {}
  SecretBytes(const SecretBytes& other) = default;
  SecretBytes& operator=(const SecretBytes& other) = default;
  ~SecretBytes() { larkspan::crypto::wipe(bytes_); }
  const Bytes32& bytes() const { return bytes_; }
  Bytes32& bytes() { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  Bytes32 bytes_;
};

/// Errors of the key layer and the session protocol.
struct SecureChannelError {
  enum class Kind {
    KeyFormat,
    RandomUnavailable,
    PeerKeyInvalid,
    Malformed,
    OutOfOrder,
    DecryptFailed,
    TooLarge,
    ReassemblyOverflow
  };
  Kind kind = Kind::Malformed;
  std::string detail;          // KeyFormat, RandomUnavailable, Malformed
  std::uint64_t expected = 0;  // OutOfOrder
  std::uint64_t received = 0;  // OutOfOrder

  std::string display() const;
  static SecureChannelError key_format(std::string detail) { return {Kind::KeyFormat, std::move(detail)}; }
  static SecureChannelError malformed(std::string detail) { return {Kind::Malformed, std::move(detail)}; }
  static SecureChannelError of(Kind kind) { return {kind, {}}; }
};

template <typename T>
using SecureResult = std::expected<T, SecureChannelError>;

/// The key-format details.
std::string prefix_detail();
inline constexpr std::string_view kIllegalCharacters = "含非法字符";
inline constexpr std::string_view kWrongLength = "长度不正确。";

struct RoomKeys {
  std::string room_id;             // 32 lower-case hex digits
  SecretText relay_authenticator;  // Base64url of 32 bytes, 43 characters
  SecretBytes pre_shared_key;
};

/// 72 bytes of session key material, split.
struct SessionKeys {
  SecretBytes client_to_host;
  SecretBytes host_to_client;
  std::array<std::uint8_t, 4> client_prefix{};
  std::array<std::uint8_t, 4> host_prefix{};
  ~SessionKeys() {
    larkspan::crypto::wipe(client_prefix);
    larkspan::crypto::wipe(host_prefix);
  }
};

SecureResult<SecretBytes> new_pairing_secret();
std::string format_pairing_token(const SecretBytes& secret);
SecureResult<SecretBytes> parse_pairing_token(std::string_view text);

std::string base32_encode(std::string_view bytes);
SecureResult<std::string> base32_decode(std::string_view text);

/// HKDF-SHA256 over a 32-byte input key (see larkspan::crypto::hkdf_sha256).
void hkdf_sha256(const SecretBytes& input_key, std::string_view salt, std::string_view info,
                 std::span<std::uint8_t> out);

RoomKeys derive_room_keys(const SecretBytes& secret);
SecureResult<SessionKeys> derive_session_keys(const SecretBytes& shared_secret,
                                              const SecretBytes& pre_shared_key, std::string_view transcript);
Bytes32 host_proof_mac(const SecretBytes& pre_shared_key, std::string_view transcript);
Bytes32 client_proof_mac(const SecretBytes& pre_shared_key, std::string_view transcript);

/// An AES-256-GCM key; only a 32-byte key makes one.
class AeadKey {
 public:
  explicit AeadKey(const SecretBytes& key) : key_(key) {}
  std::string seal(std::span<const std::uint8_t, 12> nonce, std::string_view aad,
                   std::string_view plaintext) const;
  std::optional<std::string> open(std::span<const std::uint8_t, 12> nonce, std::string_view aad,
                                  std::string_view sealed) const;

 private:
  SecretBytes key_;
};
AeadKey aead_key(const SecretBytes& key);

/// Base64url without padding; decoding refuses '=', foreign characters, an
/// impossible length and non-zero unused bits.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

/// Lower-case hex of the bytes.
std::string hex(std::string_view bytes);

}  // namespace larkspan::remote::crypto
