// The egress status shown to the user: the binding in force, the last exit
// check and the last managed-tunnel outcome, pushed as "official-egress-status"
// whenever one of them changes. Called by the tunnel connector, the exit check
// and the status command; never holds its locks across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "net/egress/binding.hpp"

namespace larkspan::net::egress {

using Clock = std::chrono::system_clock;

struct EgressCheckResult {
  std::optional<std::string> device_exit_ip;
  std::optional<std::string> error;
  std::optional<Clock::time_point> checked_at;
  bool empty() const { return !device_exit_ip && !error && !checked_at; }
};

struct TunnelOutcome {
  std::optional<std::string> code;
  std::optional<Clock::time_point> at;
};

struct OfficialEgressStatus {
  std::optional<EgressMode> mode;
  std::optional<std::string> display;
  std::optional<std::string> server_exit_ip;
  std::optional<std::string> device_exit_ip;
  std::optional<std::string> checked_at;
  std::optional<std::string> error;
  bool via_user_proxy = false;
  std::optional<bool> matches;

  static constexpr auto schema() {
    using namespace record;
    using S = OfficialEgressStatus;
    return define("OfficialEgressStatus", field("mode", &S::mode), field("display", &S::display),
                  field("serverExitIp", &S::server_exit_ip), field("deviceExitIp", &S::device_exit_ip),
                  field("checkedAt", &S::checked_at), field("error", &S::error),
                  field("viaUserProxy", &S::via_user_proxy), field("matches", &S::matches));
  }
};

EgressCheckResult last_check_result();
void store_check_result(EgressCheckResult result);
void record_tunnel_outcome(std::optional<std::string> code);

/// The status from the binding in force, the two last results and the proxy settings.
OfficialEgressStatus official_egress_status();
/// Emits "official-egress-status" with the current status.
void emit_status();

/// One exit check of a "device" binding through the shim; empty result otherwise.
boost::asio::awaitable<OfficialEgressStatus> check_binding();
/// The background refresh: every 300 s while a device binding is in force, else every 30 s.
boost::asio::awaitable<void> refresh_task();

/// The code of a failed request: "timeout", "auth", "tls", "unreachable" or "failed".
std::string failure_code(bool timed_out, bool connect_failed, std::string_view text);

}  // namespace larkspan::net::egress
