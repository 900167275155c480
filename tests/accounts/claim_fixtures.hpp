// A connection code and the service's sealed answer to its claim, made the way the
// maker's service makes them (XChaCha20-Poly1305 over the login context), for the
// opener's tests and the loopback fake console.
#pragma once

#include <fmt/format.h>
#include <sodium.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <string>

#include "base/support/version.hpp"
#include "codex/login_cache/login_checks.hpp"

namespace larkspan::testing::claims {

struct Code {
  std::string claim_id_bytes =
      std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
  std::string secret = std::string(32, 's');
  std::string key = std::string(32, 'k');

  std::string claim_id() const { return codex_login_cache::base64url_encode(claim_id_bytes); }
  std::string text() const {
    return "VYQ3." + claim_id() + "." + codex_login_cache::base64url_encode(secret) + "." +
           codex_login_cache::base64url_encode(key);
  }
};

/// What goes into an answer; the defaults give an answer the opener accepts at `now`.
struct Answer {
  std::uint32_t version = 3;
  std::string issuer = "lk-dev";
  std::string expires_at;  // now + 1 h when empty
  std::string credential_id = "cred-1";
  std::string issued_at;  // now when empty
  std::uint64_t vault_revision = 1;
  std::uint64_t issuance_sequence = 1;
  bool replace_existing = false;
  bool preserve_official_login = true;
  bool routing_enabled = true;
  std::string login;  // a delivered login valid for 2 h when empty
  std::string provider_key = "sk-managed-provider";
  std::string base_url = "https://gateway.example.com/v1";
  std::string api_format = "openai_responses";
  std::string sync_key = "sync-key-1";
  std::optional<std::string> seat_expires_at;  // left out when none
  std::optional<boost::json::object> egress;   // the exit binding; left out when none
  std::string client_version = std::string(version::current());
  std::string client_platform = "linux-x86_64";
  /// Set after sealing: changes the sent (not the sealed) value of one field.
  std::string tamper;
};

inline void append_text(std::string& out, std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(text);
}
inline void append_u64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

inline std::string delivered_login(std::int64_t exp, std::string_view account = "acct-1",
                                   std::string_view last_refresh = "2026-01-01T00:00:00Z") {
  const std::string token = codex_login_cache::base64url_encode(R"({"alg":"none"})") + "." +
                            codex_login_cache::base64url_encode(fmt::format(R"({{"exp":{}}})", exp)) +
                            ".c2ln";
  return fmt::format(
      R"({{"auth_mode":"chatgptAuthTokens","OPENAI_API_KEY":null,"tokens":{{"id_token":"{}","access_token":"{}","refresh_token":"","account_id":"{}"}},"last_refresh":"{}"}})",
      token, token, account, last_refresh);
}

/// The answer body for the code, sealed with its key.
inline std::string seal(const Code& code, Answer a, codex_login_cache::UtcTime now) {
  using codex_login_cache::format_utc_time;
  const std::int64_t secs = now.time_since_epoch().count();
  if (a.expires_at.empty()) a.expires_at = format_utc_time(now + std::chrono::hours(1));
  if (a.issued_at.empty()) a.issued_at = format_utc_time(now);
  if (a.login.empty()) a.login = delivered_login(secs + 7200);
  const std::string claim_id = code.claim_id();
  std::string context = "lk-dev/codex-auth/v3";
  for (std::string_view t :
       {std::string_view(a.issuer), std::string_view(claim_id), std::string_view(a.expires_at),
        std::string_view("lk-dev"), std::string_view(a.client_version), std::string_view(a.client_platform),
        std::string_view(a.credential_id), std::string_view(a.issued_at)}) {
    append_text(context, t);
  }
  append_u64(context, a.vault_revision);
  append_u64(context, a.issuance_sequence);
  context.push_back(a.replace_existing ? 1 : 0);
  std::string nonce(24, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  std::string sealed(a.login.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(sealed.data()), &sealed_len,
      reinterpret_cast<const unsigned char*>(a.login.data()), a.login.size(),
      reinterpret_cast<const unsigned char*>(context.data()), context.size(), nullptr,
      reinterpret_cast<const unsigned char*>(nonce.data()),
      reinterpret_cast<const unsigned char*>(code.key.data()));
  sealed.resize(sealed_len);
  if (a.tamper == "credentialId") a.credential_id = "cred-2";
  if (a.tamper == "issuedAt") a.issued_at = format_utc_time(now - std::chrono::seconds(1));
  if (a.tamper == "expiresAt") a.expires_at = format_utc_time(now + std::chrono::hours(2));
  if (a.tamper == "replaceExisting") a.replace_existing = !a.replace_existing;
  boost::json::object envelope{{"version", 2},
                               {"alg", "XC20P"},
                               {"credentialId", a.credential_id},
                               {"vaultRevision", a.vault_revision},
                               {"issuanceSequence", a.issuance_sequence},
                               {"issuedAt", a.issued_at},
                               {"replaceExisting", a.replace_existing},
                               {"nonce", codex_login_cache::base64url_encode(nonce)},
                               {"ciphertext", codex_login_cache::base64url_encode(sealed)}};
  boost::json::object body{
      {"version", a.version},
      {"issuer", a.issuer},
      {"expiresAt", a.expires_at},
      {"provider",
       {{"name", "Managed"},
        {"baseUrl", a.base_url},
        {"apiKey", a.provider_key},
        {"model", "gpt-5"},
        {"apiFormat", a.api_format}}},
      {"routing", {{"enabled", a.routing_enabled}, {"preserveOfficialLogin", a.preserve_official_login}}},
      {"codexAuth", envelope},
      {"credentialSync", {{"apiKey", a.sync_key}}},
  };
  if (a.seat_expires_at) body["seatExpiresAt"] = *a.seat_expires_at;
  if (a.egress) body["egress"] = *a.egress;
  return boost::json::serialize(body);
}

}  // namespace larkspan::testing::claims
