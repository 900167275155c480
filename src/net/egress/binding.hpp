// The egress binding of the managed connection: the service's choice of exit for
// this device's official traffic (an exit proxy, "device", or the service's
// network tunnel, "console"), validated, kept in the marker file
// "lk-dev-egress.json" tied to the credential it was issued for, and checked in
// the background. Never logs a binding URL's credentials; the marker is owner-only
// and its URL is stored sealed by the data protection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/support/record.hpp"
#include "net/egress/shim_route.hpp"

namespace larkspan::net::egress {

enum class EgressMode { Console, Device };
inline constexpr record::Spelling<EgressMode> kEgressModeSpellings[] = {{EgressMode::Console, "console"},
                                                                        {EgressMode::Device, "device"}};
constexpr std::span<const record::Spelling<EgressMode>> record_spellings(EgressMode) {
  return kEgressModeSpellings;
}

/// The binding as the service sends it.
struct EgressWire {
  std::optional<std::string> url;
  std::optional<std::string> updated_at;
  std::string mode;
  std::optional<std::string> display;
  std::optional<std::string> server_exit_ip;

  static constexpr auto schema() {
    using namespace record;
    using S = EgressWire;
    return define("EgressWire", field("url", &S::url), field("updatedAt", &S::updated_at),
                  field("mode", &S::mode), field("display", &S::display),
                  field("serverExitIp", &S::server_exit_ip));
  }
};

/// The validated binding, as stored.
struct EgressBinding {
  EgressMode mode = EgressMode::Console;
  std::optional<std::string> url;
  std::optional<std::string> display;
  std::optional<std::string> server_exit_ip;
  std::optional<std::string> updated_at;

  friend bool operator==(const EgressBinding&, const EgressBinding&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = EgressBinding;
    return define("EgressBinding", field("mode", &S::mode), field("url", &S::url),
                  field("display", &S::display), field("serverExitIp", &S::server_exit_ip),
                  field("updatedAt", &S::updated_at));
  }
};

/// The marker file's content.
struct EgressMarker {
  std::optional<std::string> claim_id;
  std::string credential_id;
  EgressBinding binding;

  static constexpr auto schema() {
    using namespace record;
    using S = EgressMarker;
    return define("EgressMarker", field("claimId", &S::claim_id), field("credentialId", &S::credential_id),
                  field("binding", &S::binding));
  }
};

inline constexpr std::string_view kMarkerFile = "lk-dev-egress.json";

/// The managed connection in use, as the service sign-in knows it.
struct ManagedConnection {
  std::optional<std::string> claim_id;
  std::string credential_id;
  /// The service's base URL (for "/desktop/v1/egress/whoami") and the connection's bearer credential.
  std::string service_url;
  std::string credential;
  /// The receipt's background sync address and credential (the tunnel's console and key), when present.
  std::optional<net::egress::TunnelCredentials> sync;
  /// Trusted console origins, and whether a URL belongs to a service origin in force.
  std::vector<std::string> console_origins;
  std::function<bool(std::string_view url)> is_service_url;
  /// Device-signature headers of a request (method, URL, body).
  std::function<std::vector<std::pair<std::string, std::string>>(std::string_view, std::string_view,
                                                                 std::string_view)>
      sign;
  /// Sees the status and body of a refused service reply.
  std::function<void(unsigned, std::string_view)> observe_reply;
  /// The reconnect-required marker is present.
  bool reconnect_required = false;
};

/// Where the managed connection comes from: the service sign-in installs its
/// source; without one there is no managed connection and no binding is in force.
using ManagedConnectionSource = std::function<std::optional<ManagedConnection>()>;
void set_managed_connection_source(ManagedConnectionSource source);
std::optional<ManagedConnection> current_managed_connection();

/// Validates the service's binding; no wire gives no binding.
AppResult<std::optional<EgressBinding>> parse_service_binding(const std::optional<EgressWire>& wire);

std::filesystem::path marker_path();
/// Writes (binding present) or deletes the marker and drops the in-process copy.
void save_marker(std::optional<std::string> claim_id, std::string credential_id,
                 std::optional<EgressBinding> binding);
/// The binding in force for the managed connection in use.
std::optional<EgressBinding> current_binding();

/// Wakes the refresh task now (one stored wake-up).
void request_refresh();

}  // namespace larkspan::net::egress
