// The records of the service's answer to a connection claim: the version probe
// that reads only `version`, and the full version-3 document (provider, routing,
// the enciphered official login, the credential-sync key, expiry times, egress).
// Read by the connection-code opener; the provider and sync keys are secrets.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "codex/login_cache/vault_records.hpp"
#include "net/egress/binding.hpp"

namespace larkspan::accounts {

struct ClaimVersionProbe {
  std::uint32_t version = 0;

  static constexpr auto schema() {
    using namespace record;
    return define("ClaimVersionProbe", field("version", &ClaimVersionProbe::version));
  }
};

struct ClaimProvider {
  std::string name;
  std::string base_url;
  std::string api_key;  // a secret
  std::string model;
  std::string api_format;

  static constexpr auto schema() {
    using namespace record;
    using S = ClaimProvider;
    return define("ClaimProvider", field("name", &S::name), field("baseUrl", &S::base_url),
                  field("apiKey", &S::api_key), field("model", &S::model), field("apiFormat", &S::api_format))
        .deny_unknown();
  }
};

struct ClaimRouting {
  bool enabled = false;
  bool preserve_official_login = false;

  static constexpr auto schema() {
    using namespace record;
    using S = ClaimRouting;
    return define("ClaimRouting", field("enabled", &S::enabled),
                  field("preserveOfficialLogin", &S::preserve_official_login))
        .deny_unknown();
  }
};

struct ClaimCredentialSync {
  std::string api_key;  // a secret

  static constexpr auto schema() {
    using namespace record;
    return define("ClaimCredentialSync", field("apiKey", &ClaimCredentialSync::api_key)).deny_unknown();
  }
};

struct ClaimResponseV3 {
  std::uint32_t version = 0;
  std::string issuer;
  std::string expires_at;
  ClaimProvider provider;
  ClaimRouting routing;
  codex_login_cache::CodexAuthEnvelope codex_auth;
  ClaimCredentialSync credential_sync;
  std::optional<std::string> seat_expires_at;
  /// Only whether a non-null value was sent counts.
  std::optional<boost::json::value> device_binding;
  std::optional<net::egress::EgressWire> egress;

  bool has_device_binding() const { return device_binding.has_value(); }

  static constexpr auto schema() {
    using namespace record;
    using S = ClaimResponseV3;
    return define("ClaimResponseV3", field("version", &S::version), field("issuer", &S::issuer),
                  field("expiresAt", &S::expires_at), field("provider", &S::provider),
                  field("routing", &S::routing), field("codexAuth", &S::codex_auth),
                  field("credentialSync", &S::credential_sync), field("seatExpiresAt", &S::seat_expires_at),
                  field("deviceBinding", &S::device_binding), field("egress", &S::egress))
        .deny_unknown();
  }
};

/// The answer's `version`, whatever else it holds; a reading error otherwise.
AppResult<std::uint32_t> probe_claim_version(std::string_view body);
/// The whole version-3 answer; a reading error naming what went wrong otherwise.
AppResult<ClaimResponseV3> parse_claim_response(std::string_view body);

}  // namespace larkspan::accounts
