// Keyed hashing, key agreement, authenticated encryption and Base32 on OpenSSL:
// HMAC-SHA256, HKDF-SHA256 (RFC 5869), X25519 (RFC 7748), AES-256-GCM and the
// unpadded RFC 4648 Base32 form. Used by remote control and the skills sync.
// Pure functions; never logs; failures are values. Key buffers are the caller's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace larkspan::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;

/// Overwrites the memory with zeros in a way the optimiser keeps.
void wipe(void* data, std::size_t size);
inline void wipe(std::string& text) { wipe(text.data(), text.size()); }
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& bytes) {
  wipe(bytes.data(), N);
}

/// Fills the span from the system random source; false when it fails.
bool random_bytes(std::span<std::uint8_t> out);
/// Text of the random source's last failure.
std::string random_failure_text();

/// The 32 raw bytes of SHA-256.
Bytes32 sha256(std::string_view bytes);

/// SipHash-1-3 with both keys zero (a fingerprint, not a secret).
std::uint64_t siphash13(std::string_view data);

/// HMAC-SHA256 of `message` under `key` (any length, empty included).
Bytes32 hmac_sha256(std::string_view key, std::string_view message);

/// HKDF-SHA256 (RFC 5869): extract with `salt` (empty allowed) over the input key,
/// expand with `info` into `out` (0 to 8160 bytes; callers respect it). Every
/// intermediate block is wiped.
void hkdf_sha256(std::string_view input_key, std::string_view salt, std::string_view info,
                 std::span<std::uint8_t> out);

/// The X25519 public key of a 32-byte secret scalar (base point 9).
std::optional<Bytes32> x25519_public_key(const Bytes32& secret);
/// The X25519 function of our secret and the peer's public key; none when OpenSSL
/// refuses (an all-zero result included, which OpenSSL reports as a failure).
std::optional<Bytes32> x25519_shared(const Bytes32& secret, const Bytes32& peer_public);

/// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
std::string aes256gcm_seal(const Bytes32& key, std::span<const std::uint8_t, 12> nonce, std::string_view aad,
                           std::string_view plaintext);
/// Opens ciphertext||tag; none when the tag does not verify.
std::optional<std::string> aes256gcm_open(const Bytes32& key, std::span<const std::uint8_t, 12> nonce,
                                          std::string_view aad, std::string_view sealed);

/// RFC 4648 Base32, upper case, never padded.
std::string base32_encode(std::string_view bytes);
/// The bytes of an upper-case unpadded Base32 text (leftover bits dropped unchecked);
/// none when a character is outside the alphabet.
std::optional<std::string> base32_decode(std::string_view text);

/// Constant-time equality of two byte strings (a length difference is unequal).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace larkspan::crypto
