/*
 * Turns one 32-byte sync secret into the text a user types, the keys of a vault, and signed,
 * encrypted packages. derive_vault_keys expands the secret through HKDF into separate encryption,
 * signing and identifier keys, and the sealing, opening and request functions take that result as
 * a parameter. seal_object and open_sealed_object mirror each other through content_key,
 * associated_data and signed_message, so a change to one of these helpers makes objects sealed
 * earlier unreadable. Nothing here keeps state between calls.
 */
#include "skills/vault.hpp"

#include <algorithm>
#include <optional>

#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"

namespace larkspan::skills::vault {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the high half of each byte first, so 0xAF gives "af" and 16 bytes give 32 digits.
std::string hex(const std::uint8_t* bytes, std::size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string_view as_view(const crypto::Bytes32& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// X25519 scalar clamping: clears the three lowest bits and the top bit, and sets the second
// highest. A first byte of 0xFF becomes 0xF8, a last byte of 0xFF becomes 0x7F.
void clamp(crypto::Bytes32& scalar) {
  scalar[0] &= 0xF8;
  scalar[31] &= 0x3F;
  scalar[31] |= 0x40;
}

// The salt is empty, so the label in info is all that makes keys drawn from the same secret
// differ.
Secret hkdf_32(const Secret& input, std::string_view info) {
  Secret out;
  crypto::hkdf_sha256(input.view(), {}, info, out.bytes());
  return out;
}

/// True for the Unicode White_Space code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// The next code point of UTF-8 text and its length; a stray byte reads as itself.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t at) {
  // U+3000 arrives as E3 80 80: the lead gives length 3 and value 3, and two shifts by six bits
  // make 0x3000. A sequence cut off by the end of the text, or broken by a byte that is no
  // continuation, yields its lead with length 1, so a caller's loop moves on each time.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (at + length > text.size()) return {lead, 1};
  char32_t value = length == 1   ? lead
                   : length == 2 ? (lead & 0x1F)
                   : length == 3 ? (lead & 0x0F)
                                 : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {lead, 1};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

/// The content key (32 bytes) and nonce (12 bytes) of one sealed object.
struct ContentKey {
  Secret key;
  std::array<std::uint8_t, 12> nonce{};
  // The key wipes itself as a Secret; the nonce is a plain array and needs this.
  ~ContentKey() { crypto::wipe(nonce); }
};

ContentKey content_key(const crypto::Bytes32& shared, const crypto::Bytes32& ephemeral_public,
                       const VaultKeys& keys, std::string_view id) {
  // Both public keys go into the salt, and the vault and object identifiers into info, so a key
  // derived for one object does not open another. Sealing and opening must build these bytes in
  // the same order.
  std::string salt;
  salt.append(as_view(ephemeral_public));
  salt.append(keys.encryption_public_view());
  std::string info;
  info.append(kSealLabel);
  info.push_back('\0');
  info.append(keys.vault_id);
  info.push_back('\0');
  info.append(id);
  // 44 bytes are the 32 of the AES-256 key followed by the 12 of the GCM nonce. As the nonce is
  // derived too, the sealed object does not carry it.
  std::array<std::uint8_t, 44> material{};
  crypto::hkdf_sha256(as_view(shared), salt, info, material);
  ContentKey out;
  std::copy_n(material.begin(), 32, out.key.bytes().begin());
  std::copy_n(material.begin() + 32, 12, out.nonce.begin());
  crypto::wipe(material);
  return out;
}

// Authenticated by GCM but not encrypted. It repeats the object's five header bytes and ephemeral
// key and adds both identifiers, so decryption fails if any of them differs from what was sealed.
std::string associated_data(const VaultKeys& keys, std::string_view id, std::string_view ephemeral_public) {
  std::string aad = "LKS1";
  aad.push_back('\x01');
  aad.append(keys.vault_id);
  aad.append(id);
  aad.append(ephemeral_public);
  return aad;
}

// The body is everything in front of the signature, header and ciphertext included. The label
// keeps an object signature from passing as a request signature, which starts with another label.
std::string signed_message(const VaultKeys& keys, std::string_view id, std::string_view body) {
  std::string message(kObjectLabel);
  message.push_back('\0');
  message.append(keys.vault_id);
  message.append(id);
  message.append(body);
  return message;
}

}  // namespace

std::string_view key_error_code(KeyError error) {
  return error == KeyError::BadKey ? "bad_key" : "bad_key_checksum";
}

std::expected<Secret, std::string> new_sync_secret() {
  Secret secret;
  if (!crypto::random_bytes(secret.bytes())) return std::unexpected(crypto::random_failure_text());
  return secret;
}

std::array<std::uint8_t, 3> key_checksum(const Secret& secret) {
  // The hash input holds the secret, so it is wiped once the digest is taken.
  std::string input(kCheckLabel);
  input.append(secret.view());
  auto digest = crypto::sha256(input);
  crypto::wipe(input);
  return {digest[0], digest[1], digest[2]};
}

std::string format_sync_key(const Secret& secret) {
  std::string raw(secret.view());
  auto checksum = key_checksum(secret);
  raw.append(reinterpret_cast<const char*>(checksum.data()), checksum.size());
  std::string out(kKeyPrefix);
  out.append(crypto::base32_encode(raw));
  crypto::wipe(raw);
  return out;
}

// Hyphens and white space are dropped and ASCII letters lowered before any check, so " LKS1.AB-cd"
// is compared as "lks1.abcd". Other characters stay and make a later check fail.
std::expected<Secret, KeyError> parse_sync_key(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto [code_point, length] = next_code_point(text, at);
    if (!is_white_space(code_point) && code_point != U'-') {
      for (std::size_t i = 0; i < length; ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        cleaned.push_back(c);
      }
    }
    at += length;
  }
  // The destructor wipes the cleaned key text on each way out below, early failures included.
  struct Wipe {
    std::string& text;
    ~Wipe() { crypto::wipe(text); }
  } wipe_cleaned{cleaned};
  if (cleaned.size() < kKeyPrefix.size() || !cleaned.starts_with(kKeyPrefix))
    return std::unexpected(KeyError::BadKey);
  // 35 bytes are 280 bits, which Base32 writes as 56 characters without padding; the 5 of the
  // prefix make 61.
  if (cleaned.size() != kKeyLength) return std::unexpected(KeyError::BadKey);
  std::string body = cleaned.substr(kKeyPrefix.size());
  for (char& c : body) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto decoded = crypto::base32_decode(body);
  crypto::wipe(body);
  if (!decoded || decoded->size() != 35) {
    if (decoded) crypto::wipe(*decoded);
    return std::unexpected(KeyError::BadKey);
  }
  Secret secret;
  std::copy_n(decoded->begin(), 32, reinterpret_cast<char*>(secret.bytes().data()));
  // The checksum is computed afresh from the first 32 bytes and compared with the last 3. A
  // mistyped letter that is still valid Base32 shows up here, which is why it has its own error.
  const auto expected = key_checksum(secret);
  const bool matches = std::equal(expected.begin(), expected.end(), decoded->begin() + 32,
                                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  crypto::wipe(*decoded);
  if (!matches) return std::unexpected(KeyError::BadKeyChecksum);
  return secret;
}

SharedKeys derive_vault_keys(const Secret& secret) {
  auto keys = std::make_shared<VaultKeys>();
  keys->encryption_secret = hkdf_32(secret, kEncryptionLabel);
  keys->signing_seed = hkdf_32(secret, kSigningLabel);
  keys->object_id_key = hkdf_32(secret, kObjectIdLabel);
  // The stored secret stays unclamped and only this copy is changed. open_sealed_object clamps its
  // own copy the same way, so its private key matches the public key made here.
  Secret clamped = keys->encryption_secret;
  clamp(clamped.bytes());
  if (auto pub = crypto::x25519_public_key(clamped.bytes())) keys->encryption_public = *pub;
  if (auto pub = crypto::ed25519_public_key(keys->signing_seed.view()); pub && pub->size() == 32) {
    std::copy_n(pub->begin(), 32, reinterpret_cast<char*>(keys->signing_public.data()));
  }
  std::string input(kVaultLabel);
  input.push_back('\0');
  input.append(keys->signing_public_view());
  const auto digest = crypto::sha256(input);
  // Half of the 32-byte digest is kept, giving 32 hex digits. The identifier rests on the signing
  // public key alone, so the same secret leads to the same vault on any device.
  keys->vault_id = hex(digest.data(), 16);
  return keys;
}

std::string object_id(const VaultKeys& keys, std::string_view root, std::string_view name) {
  // The zero bytes keep the fields apart: root "a" with name "bc" and root "ab" with name "c" give
  // different identifiers. The same vault, root and name give the same one again.
  std::string message = "skill";
  message.push_back('\0');
  message.append(root);
  message.push_back('\0');
  message.append(name);
  const auto mac = crypto::hmac_sha256(keys.object_id_key.view(), message);
  return hex(mac.data(), 16);
}

std::string_view sealed_object_error_text(SealedObjectError error) {
  switch (error) {
    case SealedObjectError::Malformed:
      return "sealed object is malformed";
    case SealedObjectError::Signature:
      return "sealed object signature does not verify";
    case SealedObjectError::EphemeralKey:
      return "sealed object uses an invalid ephemeral key";
    case SealedObjectError::Decrypt:
      return "sealed object does not decrypt";
  }
  return "sealed object is malformed";
}

std::expected<std::string, std::string> seal_object(const VaultKeys& keys, std::string_view id,
                                                    std::string_view package) {
  // A fresh key pair for each call gives each object its own content key and nonce, so sealing one
  // package twice yields different bytes.
  Secret ephemeral;
  if (!crypto::random_bytes(ephemeral.bytes())) return std::unexpected(crypto::random_failure_text());
  clamp(ephemeral.bytes());
  auto ephemeral_public = crypto::x25519_public_key(ephemeral.bytes());
  auto shared = crypto::x25519_shared(ephemeral.bytes(), keys.encryption_public);
  if (!ephemeral_public || !shared) return std::unexpected(std::string("encryption failed"));
  ContentKey content = content_key(*shared, *ephemeral_public, keys, id);
  crypto::wipe(*shared);
  const std::string aad = associated_data(keys, id, as_view(*ephemeral_public));
  // Layout: 4 bytes of magic, 1 of version, 32 of ephemeral public key, the ciphertext with its
  // 16-byte tag, then 64 of signature. A 1000-byte package becomes 1117 bytes.
  std::string sealed = "LKS1";
  sealed.reserve(kSealedOverhead + package.size());
  sealed.push_back('\x01');
  sealed.append(as_view(*ephemeral_public));
  sealed.append(crypto::aes256gcm_seal(content.key.bytes(), content.nonce, aad, package));
  auto signature = crypto::ed25519_sign(keys.signing_seed.view(), signed_message(keys, id, sealed));
  // The opener cuts exactly 64 bytes off the end, so a signature of another length must not be
  // appended.
  if (!signature || signature->size() != 64) return std::unexpected(std::string("encryption failed"));
  sealed.append(*signature);
  return sealed;
}

std::expected<std::string, SealedObjectError> open_sealed_object(const VaultKeys& keys, std::string_view id,
                                                                 std::string_view sealed) {
  // The size test comes first: the fixed offsets used below rely on it.
  if (sealed.size() < kSealedOverhead || sealed.substr(0, 4) != "LKS1" || sealed[4] != '\x01') {
    return std::unexpected(SealedObjectError::Malformed);
  }
  const std::string_view body = sealed.substr(0, sealed.size() - 64);
  const std::string_view signature = sealed.substr(sealed.size() - 64);
  // The signature is checked before any key agreement or decryption, so altered bytes go no
  // further. The identifier is part of the message: an object stored under another id fails here.
  if (!crypto::ed25519_verify(keys.signing_public_view(), signed_message(keys, id, body), signature)) {
    return std::unexpected(SealedObjectError::Signature);
  }
  crypto::Bytes32 ephemeral_public{};
  std::copy_n(sealed.begin() + 5, 32, reinterpret_cast<char*>(ephemeral_public.data()));
  Secret secret = keys.encryption_secret;
  clamp(secret.bytes());
  auto shared = crypto::x25519_shared(secret.bytes(), ephemeral_public);
  // Some X25519 public keys of low order give an all-zero shared secret whatever the private key
  // is, and the content key would then depend on no secret.
  const bool all_zero =
      shared && std::all_of(shared->begin(), shared->end(), [](std::uint8_t b) { return b == 0; });
  if (!shared || all_zero) return std::unexpected(SealedObjectError::EphemeralKey);
  ContentKey content = content_key(*shared, ephemeral_public, keys, id);
  crypto::wipe(*shared);
  const std::string aad = associated_data(keys, id, as_view(ephemeral_public));
  // The ciphertext starts at 37, after the 5 header bytes and the 32-byte ephemeral key.
  auto opened = crypto::aes256gcm_open(content.key.bytes(), content.nonce, aad, body.substr(37));
  if (!opened) return std::unexpected(SealedObjectError::Decrypt);
  return std::move(*opened);
}

std::string sign_request(const VaultKeys& keys, std::string_view method, std::string_view path,
                         std::string_view time, std::string_view body_sha256_hex) {
  std::string message(kRequestLabel);
  for (std::string_view part : {method, path, time, body_sha256_hex}) {
    message.push_back('\0');
    message.append(part);
  }
  auto signature = crypto::ed25519_sign(keys.signing_seed.view(), message);
  // A failed signing shows only as an empty string, so callers have to test for it.
  return signature ? base64::url_encode(*signature) : std::string();
}

}  // namespace larkspan::skills::vault
