// The device key: the Ed25519 key pair that signs this device's requests to the
// maker's service, kept in "lk-dev-device-keys.json" in the data folder (mode
// 0600, private key sealed with the per-user data protection), the signing clock
// corrected from the service's time, and the reconnect-required marker.
// Called by the forwarder, the upstream attempt and the service clients.
// Never writes a private key, a token or a signature into a log or an error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "net/http_client/http_client.hpp"

namespace larkspan::service_identity::device_key {

inline constexpr std::string_view kKeyFileName = "lk-dev-device-keys.json";
inline constexpr std::string_view kReconnectMarkerName = "lk-dev-reconnect-required.json";
inline constexpr std::string_view kSignatureHeader = "X-LK-Device-Signature";
inline constexpr std::string_view kTimestampHeader = "X-LK-Device-Timestamp";
inline constexpr std::string_view kNonceHeader = "X-LK-Device-Nonce";
inline constexpr std::string_view kServerTimeHeader = "X-LK-Server-Time";
/// Largest clock difference the service's time may correct (seven days).
inline constexpr std::int64_t kMaxClockSkewSeconds = 604'800;

/// One key of the key file.
struct DeviceKey {
  std::string id;
  std::string claim_id;     // "" for the device's key before any claim
  std::string public_key;   // base64 of the 32 raw bytes
  std::string private_key;  // sealed seed (data protection)
  bool bound = false;
  std::vector<std::string> token_hashes;  // lower-case hex SHA-256 of the tokens it signs for
  std::string created_at;

  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
  static constexpr auto schema() {
    using namespace record;
    return define("DeviceKey", field("id", &DeviceKey::id),
                  field("claimId", &DeviceKey::claim_id).defaulted(),
                  field("publicKey", &DeviceKey::public_key), field("privateKey", &DeviceKey::private_key),
                  field("bound", &DeviceKey::bound).defaulted(),
                  field("tokenHashes", &DeviceKey::token_hashes).defaulted(),
                  field("createdAt", &DeviceKey::created_at).defaulted());
  }
};

/// The key file.
struct DeviceKeyFile {
  std::uint32_t version = 1;
  std::vector<DeviceKey> keys;

  friend bool operator==(const DeviceKeyFile&, const DeviceKeyFile&) = default;
  static constexpr auto schema() {
    using namespace record;
    return define("DeviceKeyFile", field("version", &DeviceKeyFile::version).defaulted(),
                  field("keys", &DeviceKeyFile::keys).defaulted());
  }
};

/// The reconnect-required marker: the service ended this device's connection.
struct ReconnectMarker {
  std::string code;
  bool revoked = false;
  std::string marked_at;
  std::optional<std::string> claim_id;

  friend bool operator==(const ReconnectMarker&, const ReconnectMarker&) = default;
  static constexpr auto schema() {
    using namespace record;
    return define("ReconnectMarker", field("code", &ReconnectMarker::code),
                  field("revoked", &ReconnectMarker::revoked).defaulted(),
                  field("markedAt", &ReconnectMarker::marked_at).defaulted(),
                  field("claimId", &ReconnectMarker::claim_id));
  }
};

/// What a service rejection asks for.
struct Rejection {
  enum class Kind { ClockSkew, Reconnect } kind = Kind::Reconnect;
  std::string code;
};

std::filesystem::path key_file_path();
std::filesystem::path reconnect_marker_path();

/// Reads the key file under the caller's lock; a missing file is an empty one.
/// An unreadable or malformed file is an error.
AppResult<DeviceKeyFile> load_key_file();
/// Writes the key file atomically with mode 0600.
AppResult<void> save_key_file(const DeviceKeyFile& file);

/// Keeps (binds) or discards the keys of a claim. Keep: the claim's first unbound
/// key, else its first key, becomes bound with the SHA-256 digests of the
/// non-empty tokens (or, when none, the digests of the claim's other keys when it
/// has none of its own); the claim's other keys go. Discard: the claim's unbound
/// keys go. Missing key: "device key for this connection is missing".
AppResult<void> finish_claim(std::string_view claim_id, bool keep, const std::vector<std::string>& tokens);

/// The ids of a connection that ended: with 0, the current managed connection's
/// (the vault receipt's claim id and credential id); none when not connected or
/// when the receipt cannot be read.
struct EndedConnection {
  std::optional<std::string> claim_id;
  std::optional<std::string> credential_id;
};
std::optional<EndedConnection> receipt_for_ended_connection(std::uint64_t generation);

/// Adds a new unbound key for a claim (the start of a connection) and returns its
/// public key (base64).
AppResult<std::string> create_claim_key(std::string_view claim_id);

/// The public key (base64) of the key that signs for the credential, creating the
/// device's key when there is none yet.
AppResult<std::string> public_key_for(std::string_view credential);

/// The service's error code of a reply body: `error.code` when `error` is an
/// object with `code`, else the top-level `code`; a JSON text trimmed to 1..64 bytes.
std::optional<std::string> service_error_code(std::string_view body);

/// For 401/403 only: "device_signature_expired" is clock skew; the binding,
/// signature and revocation codes ask for a new connection; anything else none.
std::optional<Rejection> classify_rejection(std::uint16_t status, std::string_view body);

/// Reads `X-LK-Server-Time` (whole seconds) and, within seven days of the local
/// clock, keeps the difference for later signatures. True when it was applied.
bool apply_server_time(const http_client::Headers& headers);

/// Inspects a service reply that is not a success: clock skew takes the server's
/// time (true: send again); a code that ends the connection is recorded.
bool observe_response(std::uint16_t status, const http_client::Headers& headers, std::string_view body);

/// The seconds added to the local clock when signing.
std::int64_t clock_offset_seconds();

/// Records in the reconnect-required marker that the service ended this device's
/// connection with `code` ("credential_revoked" counts as revoked), and logs it. The
/// marker names the connection it ends: the vault receipt's claim id.
void mark_reconnect_required(std::string_view code);
/// The marker of the current connection, or none (missing, unreadable, or naming
/// another claim than the vault receipt's: both absent, or the same text).
std::optional<ReconnectMarker> read_reconnect_marker();
/// The code of the marker, or none.
std::optional<std::string> reconnect_required_state();
/// Deletes the marker: a new connection was claimed. A missing file is fine; any
/// other failure is logged.
void clear_reconnect_marker();

/// True when the URL belongs to the service's console or API origin.
bool url_is_service_origin(std::string_view url);
/// True when the value is "Bearer <token>" and the token belongs to a stored key.
bool bearer_has_device_key(std::optional<std::string_view> authorization);

/// The three device-signature headers of a request (method, URL path and query,
/// SHA-256 of the body, timestamp, nonce), signed with the key of the credential.
/// Empty when the credential is empty, the URL is not on a trusted service origin
/// (a "ws" or "wss" URL is judged as its "http" or "https" twin), or signing fails (logged).
std::vector<std::pair<std::string, std::string>> signature_headers(std::string_view method,
                                                                   std::string_view url,
                                                                   std::string_view credential,
                                                                   std::string_view body);

/// Adds the signature headers to a request under construction (its method, URL
/// and body), signed for `credential`; replaces headers of the same names.
void sign_request_builder(http_client::Request& request, std::string_view credential);

/// The forwarder's form: signs with the bearer token of `headers` when the URL is
/// on a service origin.
void sign_forwarded_request(std::string_view method, std::string_view url, http_client::Headers& headers,
                            std::string_view body);

/// The text that is signed: method, path with query, timestamp, nonce and the
/// hex SHA-256 of the body, one per line.
std::string signing_text(std::string_view method, std::string_view path_and_query, std::string_view timestamp,
                         std::string_view nonce, std::string_view body);

namespace testing {
/// Forgets the cached key file and the clock offset (tests only).
void reset();
}  // namespace testing

}  // namespace larkspan::service_identity::device_key
