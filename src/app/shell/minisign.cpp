/*
 * Turns Base64 key and signature files into fixed-size binary fields, then checks a message or its
 * digest against them. The parsers return a struct only when line count, prefixes and record
 * lengths all match. A check compares the key ids first, then verifies the signature over the
 * message or its BLAKE2b-512 digest, and last the global signature that covers the trusted
 * comment. The digest can be taken in one go or fed in pieces to the incremental class, whose
 * result then goes to the digest form of the check.
 */
#include "app/shell/minisign.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "base/support/text_lines.hpp"

namespace larkspan::updater::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

AppError bad(std::string_view text) { return AppError::msg(std::string(text)); }

std::optional<std::string> blake2b512(std::string_view bytes) {
  std::string digest(64, '\0');
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_blake2b512(), nullptr) != 1 ||
      size != 64) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

// Walks the id backwards because it is stored little-endian: the bytes 01 02 03 04 05 06 07 08
// give "0807060504030201".
std::string key_id_hex(std::string_view key_id) {
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it)
    out += fmt::format("{:02X}", static_cast<unsigned char>(*it));
  return out;
}

AppResult<PublicKey> parse_public_key(std::string_view base64_file) {
  const auto file = base64::decode(base64_file);
  if (!file) return fail(bad("the update public key is not the Base64 of a minisign public-key file"));
  const auto lines = larkspan::text::lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail(bad("the update public key is not a minisign public-key file"));
  }
  const auto record = base64::decode(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The length is tested
  // first, so no substr below can start past the end.
  if (!record || record->size() != 42 || record->substr(0, 2) != "Ed") {
    return fail(bad("the update public key is not a minisign Ed25519 public key"));
  }
  return PublicKey{record->substr(2, 8), record->substr(10, 32)};
}

AppResult<Signature> parse_signature(std::string_view base64_file) {
  const auto file = base64::decode(base64_file);
  if (!file) return fail(bad("the package signature is not the Base64 of a minisign signature file"));
  const auto lines = larkspan::text::lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(bad("the package signature is not a minisign signature file"));
  }
  const auto record = base64::decode(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The case of the
  // second letter matters, as it decides what was signed.
  if (!record || record->size() != 74 || (record->substr(0, 2) != "Ed" && record->substr(0, 2) != "ED")) {
    return fail(bad("the package signature is not a minisign Ed25519 signature"));
  }
  const auto global = base64::decode(lines[3]);
  if (!global || global->size() != 64)
    return fail(bad("the package signature's trusted comment is not signed"));
  Signature s;
  s.prehashed = record->substr(0, 2) == "ED";
  s.key_id = record->substr(2, 8);
  s.signature = record->substr(10, 64);
  // The prefix is cut off because the global signature is checked over the text after it; left in,
  // that check would fail.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  s.global_signature = *global;
  return s;
}

namespace {

AppResult<void> check_key(const PublicKey& key, const Signature& signature) {
  if (key.key_id == signature.key_id) return {};
  return fail(AppError::msg(fmt::format("the package was signed with the key {}, not with the update key {}",
                                        key_id_hex(signature.key_id), key_id_hex(key.key_id))));
}

/// The signature over `signed_bytes` (the message or its digest), then the trusted comment's.
AppResult<void> check_signatures(const PublicKey& key, const Signature& signature,
                                 std::string_view signed_bytes) {
  if (!crypto::ed25519_verify(key.key, signed_bytes, signature.signature)) {
    return fail(bad("signature verification failed"));
  }
  // The signed bytes are the raw signature followed directly by the comment text, so a comment
  // taken from another signature fails here even when the message itself verified.
  if (!crypto::ed25519_verify(key.key, signature.signature + signature.trusted_comment,
                              signature.global_signature)) {
    return fail(bad("the signature's trusted comment does not verify"));
  }
  return {};
}

}  // namespace

AppResult<void> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  if (auto same = check_key(key, signature); !same) return same;
  if (!signature.prehashed) return check_signatures(key, signature, message);
  auto hashed = blake2b512(message);
  if (!hashed) return fail(bad("the package digest could not be computed"));
  return check_signatures(key, signature, *hashed);
}

AppResult<void> verify_digest(const PublicKey& key, const Signature& signature, std::string_view digest) {
  if (auto same = check_key(key, signature); !same) return same;
  // An "Ed" signature covers the message itself, so a digest alone cannot settle it and is
  // refused.
  if (!signature.prehashed) return fail(bad("signature verification failed"));
  return check_signatures(key, signature, digest);
}

// The context is declared before the flag because the flag's initializer uses it. If allocation or
// initialisation fails, the flag starts false and the context may be null, which EVP_MD_CTX_free
// accepts.
struct MessageDigest::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context && EVP_DigestInit_ex(context, EVP_blake2b512(), nullptr) == 1;
  ~State() { EVP_MD_CTX_free(context); }
};

MessageDigest::MessageDigest() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete, since the unique_ptr must be able to delete it.
MessageDigest::~MessageDigest() = default;

// After one failed step the flag stays false, so later pieces are ignored and finish answers none.
void MessageDigest::update(std::string_view piece) {
  if (state_->ok && !piece.empty())
    state_->ok = EVP_DigestUpdate(state_->context, piece.data(), piece.size()) == 1;
}

std::optional<std::string> MessageDigest::finish() {
  std::string digest(64, '\0');
  unsigned int size = 0;
  if (!state_->ok ||
      EVP_DigestFinal_ex(state_->context, reinterpret_cast<unsigned char*>(digest.data()), &size) != 1 ||
      size != 64)
    return std::nullopt;
  // A finalised context takes no more data, so clearing the flag turns later updates into no-ops
  // and makes a second finish answer none.
  state_->ok = false;
  return digest;
}

// Reads the comment without verifying it, so the name counts only after a successful check. For
// "timestamp:1\tfile:app.zip" the first field does not match, 12 characters are dropped and the
// rest yields "app.zip".
std::optional<std::string> signed_file_name(const Signature& signature) {
  std::string_view rest = signature.trusted_comment;
  while (!rest.empty()) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with("file:")) return std::string(field.substr(5));
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  return std::nullopt;
}

}  // namespace larkspan::updater::minisign
