/*
 * Keeps a single seat end time on disk and tells whether it has passed for the connection in the
 * vault receipt. save_marker replaces or deletes that one file, while seat_ended reads marker and
 * receipt afresh on every call, so no state is held in memory.
 */
#include "service_identity/seat_deadline.hpp"

#include <spdlog/spdlog.h>

#include "base/config/paths.hpp"
#include "base/config/private_file.hpp"
#include "base/config/private_write.hpp"
#include "base/support/clock_text.hpp"
#include "codex/login_cache/receipt_file.hpp"

namespace larkspan::service_identity::seat_deadline {
namespace {

constexpr std::uint64_t kMarkerBytes = 16 * 1024;

std::optional<SeatDeadlineMarker> read_marker() {
  auto bytes = config::read_private_file(marker_path(), kMarkerBytes, "unreadable");
  // The outer test catches a failed read, the inner one a read that gave no content; both count as
  // no marker.
  if (!bytes || !*bytes) return std::nullopt;
  auto marker = record::from_text<SeatDeadlineMarker>(**bytes);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

}  // namespace

std::filesystem::path marker_path() { return config::get_app_config_dir() / kMarkerFileName; }

void save_marker(std::optional<std::string> claim_id, std::string credential_id,
                 std::optional<std::string> seat_expires_at) {
  if (!seat_expires_at) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so the warning means a marker may really
    // have stayed behind.
    std::filesystem::remove(marker_path(), ec);
    if (ec) spdlog::warn("[lk-dev] seat deadline marker could not be removed: {}", ec.message());
    return;
  }
  const SeatDeadlineMarker marker{std::move(claim_id), std::move(credential_id), std::move(*seat_expires_at)};
  if (auto written = config::write_private_file_atomic(marker_path(), record::to_pretty(marker)); !written)
    spdlog::warn("[lk-dev] seat deadline marker could not be saved: {}", written.error().display());
}

bool seat_ended(std::chrono::system_clock::time_point now) {
  const auto marker = read_marker();
  if (!marker) return false;
  auto receipt = codex_login_cache::read_vault_record(codex_login_cache::get_receipt_path());
  if (!receipt || !*receipt) return false;
  if ((*receipt)->credential_id != marker->credential_id) return false;
  // Claim ids decide only when both sides have one; otherwise the credential match above is
  // enough.
  if (marker->claim_id && (*receipt)->claim_id && *marker->claim_id != *(*receipt)->claim_id) return false;
  const auto deadline = clock_text::parse_utc_seconds_z(marker->seat_expires_at);
  // The deadline itself counts as ended: true at that exact second, false one second earlier. Text
  // that does not parse gives false.
  return deadline && now >= *deadline;
}

}  // namespace larkspan::service_identity::seat_deadline
