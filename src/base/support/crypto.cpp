/*
 * Wraps OpenSSL for SHA-256, random bytes and Ed25519 signatures, with raw keys and signatures
 * passed as strings of bytes. Each signing or checking call builds its key object from the raw
 * bytes and frees it on return, so no key is held between calls. Failures in the random and
 * Ed25519 functions come back as an empty optional or false.
 */
#include "base/support/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace larkspan::crypto {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: the byte 0xAF becomes "af".
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0F]);
  }
  return out;
}

// These deleters free the OpenSSL objects on every return path, early failures included.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

Pkey private_key(std::string_view seed) {
  // The raw key call reads 32 bytes for Ed25519. A null result stands for a wrong length as well
  // as an OpenSSL failure, so callers test it once.
  if (seed.size() != 32) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(seed), seed.size()));
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes_of(bytes), bytes.size(), digest);
  return to_hex(digest, sizeof digest);
}

std::optional<std::string> random_hex(std::size_t count) {
  std::string raw(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(count)) != 1)
    return std::nullopt;
  // Two digits per byte: a count of 16 gives 32 characters.
  return to_hex(bytes_of(raw), raw.size());
}

std::optional<Ed25519KeyPair> ed25519_generate() {
  std::string seed(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32) != 1) return std::nullopt;
  // Derived while the seed is still whole, as the return below moves it into the pair.
  auto public_key = ed25519_public_key(seed);
  if (!public_key) return std::nullopt;
  return Ed25519KeyPair{std::move(seed), std::move(*public_key)};
}

std::optional<std::string> ed25519_public_key(std::string_view seed) {
  auto key = private_key(seed);
  if (!key) return std::nullopt;
  std::string out(32, '\0');
  // Goes in as the room available and comes out as the bytes written, so it is checked again after
  // the call.
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &size) != 1 ||
      size != 32) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> ed25519_sign(std::string_view seed, std::string_view message) {
  auto key = private_key(seed);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return std::nullopt;
  // The digest argument must be null: Ed25519 does its own hashing and takes the whole message in
  // one call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  std::string out(64, '\0');
  std::size_t size = out.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, bytes_of(message),
                     message.size()) != 1 ||
      size != 64) {
    return std::nullopt;
  }
  return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a match. Errors may come back as negative numbers, which a plain truth test would
  // take for success.
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message),
                          message.size()) == 1;
}

}  // namespace larkspan::crypto
