// The judge as the capability scan reaches it: the judge's status reading and its
// self-check, through one slot the judge feature's start-up fills. Until filled the
// status is absent and the self-check answers nothing. Never calls the judge itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "proxy/model_routing/judge_calibration.hpp"

namespace larkspan::proxy::model_routing {

/// What the judge's status view says of the judge now.
struct JudgeStatusReading {
  bool available = false;
  std::optional<std::string> backend;    // "official", "workspace" or "relay"
  std::optional<std::string> model;      // the judge model
  std::optional<std::string> transport;  // "native" or "chat"; none while unknown
  std::uint32_t consecutive_failures = 0;
  std::optional<std::int64_t> paused_until;  // Unix seconds
  std::optional<std::string> last_error;
  /// The key of the judge connection resolved for the current Codex provider, present
  /// only when that provider exists and has a judge transport.
  std::optional<std::string> current_connection_key;
};

/// Blocking (reads the database and settings); the scan's route flag is handed on.
using JudgeStatusSource = std::function<JudgeStatusReading(bool route_active)>;
/// The three calibration questions, asked once.
using JudgeSelfCheck = std::function<boost::asio::awaitable<std::pair<ScanCheckStatus, Calibration>>()>;

/// Plugs in the judge's side (start-up; empty functions unplug it).
void set_judge_scan_link(JudgeStatusSource status, JudgeSelfCheck self_check);
/// The plugged-in status source, or an empty function.
JudgeStatusSource judge_status_source();
/// The plugged-in self-check, or an empty function.
JudgeSelfCheck judge_self_check();

}  // namespace larkspan::proxy::model_routing
