// The end of the ChatGPT seat behind the managed connection: the marker provisioning
// leaves when the service names the seat's end, and the test the official routes ask
// before they send anything on this computer's login. Called by provisioning and the
// official-login check; reads and writes only its own marker in the data folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/record.hpp"

namespace larkspan::service_identity::seat_deadline {

inline constexpr std::string_view kMarkerFileName = "lk-dev-seat-deadline.json";

/// The seat's end for one connection (the vault receipt's claim and credential).
struct SeatDeadlineMarker {
  std::optional<std::string> claim_id;
  std::string credential_id;
  std::string seat_expires_at;  // RFC 3339, UTC, whole seconds, "Z"

  static constexpr auto schema() {
    using namespace record;
    using S = SeatDeadlineMarker;
    return define("SeatDeadlineMarker", field("claimId", &S::claim_id),
                  field("credentialId", &S::credential_id), field("seatExpiresAt", &S::seat_expires_at));
  }
};

std::filesystem::path marker_path();

/// Records the seat's end of a newly provisioned connection; none removes the marker
/// (a connection whose seat has no end). Failures are logged.
void save_marker(std::optional<std::string> claim_id, std::string credential_id,
                 std::optional<std::string> seat_expires_at);

/// True when the marker belongs to the connection of the vault receipt and its time has
/// come. A missing or unreadable marker or receipt, or another connection's marker, is false.
bool seat_ended(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace larkspan::service_identity::seat_deadline
