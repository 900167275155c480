// Minisign key files and signatures made in the tests, in the forms the update
// feed uses: the Base64 of a public-key file and of a signature file.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "app/shell/minisign.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"

namespace larkspan::testing {

/// A signing key: an Ed25519 key pair and its 8-byte key id.
struct MinisignKey {
  crypto::Ed25519KeyPair pair = *crypto::ed25519_generate();
  std::string key_id = pair.public_key.substr(0, 8);

  /// The Base64 of the public-key file.
  std::string public_key_file() const {
    const std::string file =
        "untrusted comment: minisign public key: " + updater::minisign::key_id_hex(key_id) + "\n" +
        base64::encode("Ed" + key_id + pair.public_key) + "\n";
    return base64::encode(file);
  }

  /// The Base64 of a signature file over `message` ("ED": over its BLAKE2b-512 digest).
  std::string sign(std::string_view message, bool prehashed = true,
                   std::string trusted_comment = "timestamp:1767225600\tfile:larkspan-0.6.0.pkg") const {
    std::string signed_bytes(message);
    if (prehashed) {
      unsigned char digest[64];
      unsigned int size = 0;
      EVP_Digest(message.data(), message.size(), digest, &size, EVP_blake2b512(), nullptr);
      signed_bytes.assign(reinterpret_cast<const char*>(digest), size);
    }
    const std::string signature = *crypto::ed25519_sign(pair.seed, signed_bytes);
    const std::string global = *crypto::ed25519_sign(pair.seed, signature + trusted_comment);
    const std::string file = "untrusted comment: signature from minisign secret key\n" +
                             base64::encode(std::string(prehashed ? "ED" : "Ed") + key_id + signature) +
                             "\n" + "trusted comment: " + trusted_comment + "\n" + base64::encode(global) +
                             "\n";
    return base64::encode(file);
  }
};

}  // namespace larkspan::testing
