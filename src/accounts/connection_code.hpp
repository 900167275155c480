// Device connection codes pasted from the service's console and the official
// ChatGPT login their claim answer carries, enciphered for the one code
// (XChaCha20-Poly1305, key only in the code); the public-address test of the
// hosts an answer names. Called by provisioning; keys and logins never leave memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/claim_records.hpp"
#include "base/support/app_error.hpp"
#include "codex/login_cache/login_checks.hpp"
#include "net/egress/binding.hpp"

namespace larkspan::accounts {

/// A parsed "VYQ3." code: claim id and redeem secret as given, the 32-byte payload key.
struct ConnectionCode {
  std::string claim_id;
  std::string redeem_secret;
  std::string payload_key;  // a secret
  ConnectionCode() = default;
  ConnectionCode(const ConnectionCode&) = delete;
  ConnectionCode(ConnectionCode&&) = default;
  ConnectionCode& operator=(ConnectionCode&&) = default;
  ~ConnectionCode() {
    codex_login_cache::wipe(payload_key);
    codex_login_cache::wipe(redeem_secret);
  }
};

/// The `client` object of the claim request.
struct ClientIdentity {
  std::string name = "lk-dev";
  std::string version;
  std::string platform = "linux-x86_64";

  static constexpr auto schema() {
    using namespace record;
    using S = ClientIdentity;
    return define("ClientIdentity", field("name", &S::name), field("version", &S::version),
                  field("platform", &S::platform));
  }
};
/// This program's identity ("lk-dev", its version, "linux-x86_64").
ClientIdentity this_client();

/// Everything provisioning needs of an opened answer.
struct OpenedConnection {
  ClaimProvider provider;
  bool routing_enabled = false;
  bool device_binding = false;
  std::string sync_key;         // a secret
  std::string managed_content;  // the managed `auth.json` bytes, a secret
  std::string credential_id;
  std::uint64_t vault_revision = 0;
  std::uint64_t issuance_sequence = 0;
  bool replace_existing = false;
  std::optional<net::egress::EgressBinding> egress;
  std::optional<std::string> seat_expires_at;  // when the ChatGPT seat behind the connection ends
  OpenedConnection() = default;
  OpenedConnection(const OpenedConnection&) = delete;
  OpenedConnection(OpenedConnection&&) = default;
  ~OpenedConnection() {
    codex_login_cache::wipe(provider.api_key);
    codex_login_cache::wipe(sync_key);
    codex_login_cache::wipe(managed_content);
  }
};

/// The provisioning error of a code: "{code}: {text}" (texts in Chinese and English).
AppError provision_error(std::string_view code);
/// The same with a text of the caller's (the service's refusal code, for example).
AppError provision_error(std::string_view code, std::string_view detail);

AppResult<ConnectionCode> parse_connection_code(std::string_view pasted);
/// Exactly YYYY-MM-DDTHH:MM:SSZ; else the provisioning error "lk_dev_expiry_invalid".
AppResult<codex_login_cache::UtcTime> parse_expiry_time(std::string_view text);
/// An issue time (at most a day ahead) or an expiry (later than now) in canonical form.
AppResult<codex_login_cache::UtcTime> check_payload_time(std::string_view text,
                                                         codex_login_cache::UtcTime now, bool is_expiry);
AppResult<std::string> build_login_context(std::string_view claim_id, const ClientIdentity& client,
                                           const ClaimResponseV3& answer,
                                           const codex_login_cache::CodexAuthEnvelope& envelope);
/// Checks the answer and opens its login with the code's key.
AppResult<OpenedConnection> decrypt_official_login(std::string_view body, const ConnectionCode& code,
                                                   const ClientIdentity& client,
                                                   codex_login_cache::UtcTime now);
/// Nothing for a public IPv4 or IPv6 address (text); else "url_private_address".
AppResult<void> is_private_address_url(std::string_view address);

}  // namespace larkspan::accounts
