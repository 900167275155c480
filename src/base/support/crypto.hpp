// Small cryptographic helpers on OpenSSL: SHA-256, random bytes and
// Ed25519 keys, signatures and checks. Called by the device key and the update
// check. Never logs key material; every failure is a value, never an exception.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::crypto {

/// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

/// `count` random bytes as lower-case hex; none when the random source fails.
std::optional<std::string> random_hex(std::size_t count);

/// An Ed25519 key pair as raw bytes.
struct Ed25519KeyPair {
  std::string seed;        // 32 bytes, the private key
  std::string public_key;  // 32 bytes
};

/// A fresh key pair; none when the random source or OpenSSL fails.
std::optional<Ed25519KeyPair> ed25519_generate();
/// The public key of a 32-byte seed; none when the seed is not usable.
std::optional<std::string> ed25519_public_key(std::string_view seed);
/// The 64-byte signature of `message`; none when the seed is not usable.
std::optional<std::string> ed25519_sign(std::string_view seed, std::string_view message);
/// True when `signature` (64 bytes) signs `message` for the 32-byte public key.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace larkspan::crypto
