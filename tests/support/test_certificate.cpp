/*
 * Builds a self-signed P-256 certificate with OpenSSL and writes it and its key as PEM files.
 * Signing comes after the fields and extensions are set, because the signature covers them.
 */
#include "support/test_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace larkspan::testing {
namespace {

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return;
  // Stores a copy at the end of the list (-1), so ext is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCertificate make_test_certificate(const std::filesystem::path& dir, std::string_view extra_names) {
  std::filesystem::create_directories(dir);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  std::string names = "IP:127.0.0.1,DNS:localhost";
  if (!extra_names.empty()) names += "," + std::string(extra_names);
  add_extension(cert, NID_subject_alt_name, names.c_str());
  add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  X509_sign(cert, key, EVP_sha256());

  TestCertificate out{dir / "cert.pem", dir / "key.pem"};
  if (std::FILE* f = std::fopen(out.cert_pem.c_str(), "wb")) {
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  if (std::FILE* f = std::fopen(out.key_pem.c_str(), "wb")) {
    // A null cipher writes the key unencrypted, so loading it takes no passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace larkspan::testing
