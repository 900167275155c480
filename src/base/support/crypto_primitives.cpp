#include "base/support/crypto_primitives.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

namespace larkspan::crypto {
namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

const unsigned char* raw_bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using OwnedKey = std::unique_ptr<EVP_PKEY, KeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

bool random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::string random_failure_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "OpenSSL RAND_bytes failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Bytes32 sha256(std::string_view bytes) {
  Bytes32 out{};
  SHA256(raw_bytes(bytes), bytes.size(), out.data());
  return out;
}

Bytes32 hmac_sha256(std::string_view key, std::string_view message) {
  Bytes32 out{};
  unsigned int length = 0;
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data()),
       static_cast<int>(key.size()), raw_bytes(message), message.size(), out.data(), &length);
  return out;
}

void hkdf_sha256(std::string_view input_key, std::string_view salt, std::string_view info,
                 std::span<std::uint8_t> out) {
  Bytes32 prk = hmac_sha256(salt, input_key);
  const std::string_view prk_text(reinterpret_cast<const char*>(prk.data()), prk.size());
  std::string block;  // T(i-1) || info || i
  Bytes32 previous{};
  std::size_t written = 0;
  for (unsigned counter = 1; written < out.size(); ++counter) {
    block.clear();
    if (counter > 1) block.append(reinterpret_cast<const char*>(previous.data()), previous.size());
    block.append(info);
    block.push_back(static_cast<char>(counter));
    Bytes32 next = hmac_sha256(prk_text, block);
    wipe(previous);
    previous = next;
    wipe(next);
    const std::size_t take = std::min<std::size_t>(32, out.size() - written);
    std::memcpy(out.data() + written, previous.data(), take);
    written += take;
  }
  wipe(block);
  wipe(previous);
  wipe(prk);
}

std::optional<Bytes32> x25519_public_key(const Bytes32& secret) {
  OwnedKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return std::nullopt;
  Bytes32 out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != 32) return std::nullopt;
  return out;
}

std::optional<Bytes32> x25519_shared(const Bytes32& secret, const Bytes32& peer_public) {
  OwnedKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  OwnedKey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!key || !peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  Bytes32 out{};
  std::size_t length = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != 32) {
    ERR_clear_error();
    wipe(out);
    return std::nullopt;
  }
  return out;
}

std::string aes256gcm_seal(const Bytes32& key, std::span<const std::uint8_t, 12> nonce, std::string_view aad,
                           std::string_view plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + 16, '\0');
  int length = 0;
  auto* dest = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  if (!aad.empty())
    EVP_EncryptUpdate(ctx.get(), nullptr, &length, raw_bytes(aad), static_cast<int>(aad.size()));
  std::size_t done = 0;
  // OpenSSL takes int lengths: feed large plaintexts in pieces.
  while (done < plaintext.size()) {
    const std::size_t piece = std::min<std::size_t>(plaintext.size() - done, 1u << 30);
    EVP_EncryptUpdate(ctx.get(), dest + done, &length, raw_bytes(plaintext) + done, static_cast<int>(piece));
    done += static_cast<std::size_t>(length);
  }
  EVP_EncryptFinal_ex(ctx.get(), dest + done, &length);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, dest + plaintext.size());
  return out;
}

std::optional<std::string> aes256gcm_open(const Bytes32& key, std::span<const std::uint8_t, 12> nonce,
                                          std::string_view aad, std::string_view sealed) {
  if (sealed.size() < 16) return std::nullopt;
  const std::size_t body = sealed.size() - 16;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(body, '\0');
  auto* dest = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return std::nullopt;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, raw_bytes(aad), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  std::size_t done = 0;
  while (done < body) {
    const std::size_t piece = std::min<std::size_t>(body - done, 1u << 30);
    if (EVP_DecryptUpdate(ctx.get(), dest + done, &length, raw_bytes(sealed) + done,
                          static_cast<int>(piece)) != 1) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(length);
  }
  std::array<unsigned char, 16> tag{};
  std::memcpy(tag.data(), sealed.data() + body, 16);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  if (EVP_DecryptFinal_ex(ctx.get(), dest + done, &length) != 1) {
    ERR_clear_error();
    wipe(out);
    return std::nullopt;
  }
  return out;
}

std::string base32_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int pending = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    pending += 8;
    while (pending >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (pending - 5)) & 0x1F]);
      pending -= 5;
    }
    buffer &= (1u << pending) - 1;
  }
  if (pending > 0) out.push_back(kBase32Alphabet[(buffer << (5 - pending)) & 0x1F]);
  return out;
}

std::optional<std::string> base32_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int pending = 0;
  for (char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= '2' && c <= '7')
      value = c - '2' + 26;
    if (value < 0) {
      wipe(out);
      return std::nullopt;
    }
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    pending += 5;
    if (pending >= 8) {
      out.push_back(static_cast<char>((buffer >> (pending - 8)) & 0xFF));
      pending -= 8;
    }
    buffer &= (1u << pending) - 1;
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::uint64_t siphash13(std::string_view data) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k)
      m = (m << 8) | static_cast<unsigned char>(data[i + static_cast<std::size_t>(k)]);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t k = 0; i + k < n; ++k) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
  }
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace larkspan::crypto
