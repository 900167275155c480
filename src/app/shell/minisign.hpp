// Minisign public keys and signatures, the form the update feed's packages are
// signed in: the configured key is the Base64 of a public-key file, a package's
// signature the Base64 of a signature file. Called by the updater's package
// check; never accepts a raw key or a raw signature, and never logs key material.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::updater::minisign {

/// A public key: its 8-byte key id (as stored, little-endian) and the 32-byte Ed25519 key.
struct PublicKey {
  std::string key_id;
  std::string key;
};

/// A detached signature: "Ed" signs the message itself, "ED" its BLAKE2b-512
/// digest; the global signature signs the signature and the trusted comment.
struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

/// Reads the Base64 of a public-key file: an "untrusted comment: " line, then the
/// Base64 of "Ed", the key id and the key.
AppResult<PublicKey> parse_public_key(std::string_view base64_file);

/// Reads the Base64 of a signature file: an untrusted comment, the Base64 of the
/// algorithm, key id and signature, a "trusted comment: " line and the Base64 of
/// the global signature.
AppResult<Signature> parse_signature(std::string_view base64_file);

/// Checks that `signature` was made by `key` over `message`, the trusted comment included.
AppResult<void> verify(const PublicKey& key, const Signature& signature, std::string_view message);

/// The same for a prehashed ("ED") signature, given the message's BLAKE2b-512 digest,
/// so a large package is hashed as it arrives and never held whole.
AppResult<void> verify_digest(const PublicKey& key, const Signature& signature, std::string_view digest);

/// The BLAKE2b-512 digest of a message fed piece by piece.
class MessageDigest {
 public:
  MessageDigest();
  ~MessageDigest();
  MessageDigest(const MessageDigest&) = delete;
  MessageDigest& operator=(const MessageDigest&) = delete;
  void update(std::string_view piece);
  /// The 64-byte digest; none when the digest cannot be computed.
  std::optional<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The file the trusted comment says was signed (its "file:" field, tab-separated
/// as minisign writes it); none when it names no file.
std::optional<std::string> signed_file_name(const Signature& signature);

/// The 16 upper-case hexadecimal digits that name a key id.
std::string key_id_hex(std::string_view key_id);

}  // namespace larkspan::updater::minisign
