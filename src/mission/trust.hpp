// Hook trust: asks a private Codex app-server child whether Codex lists and trusts
// mission control's hooks, marks the listed untrusted ones trusted through Codex's own
// configuration write, and keeps the outcome as the state's trust report. Called by
// the commands and once at start-up. Never fails (failures are in the report) and never
// leaves its child running; blocking (run it on the blocking pool).
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "codex/cli/version.hpp"
#include "mission/records.hpp"

namespace larkspan::providers::takeover {
class ProxyService;
}

namespace larkspan::mission {
class MissionState;
}

namespace larkspan::mission::trust {

/// How long one request waits for its response.
inline constexpr auto kRequestTimeLimit = std::chrono::seconds(30);

/// True for a hook entry whose handler is an MCP tool of "larkspan-mission".
bool is_mission_hook_entry(const boost::json::value& entry);

/// key -> {"trusted_hash": currentHash} for the listed entries that are not trusted yet.
boost::json::object untrusted_hook_states(const boost::json::array& entries);

/// One check against a located Codex (or none): the exchange and the report, nothing stored.
TrustReport check_with(const std::optional<codex_cli::CodexCliLocation>& codex,
                       const std::filesystem::path& codex_home, const std::filesystem::path& user_home,
                       std::chrono::milliseconds request_limit = kRequestTimeLimit);

/// The whole check under the Codex switch lock; stores the report in the state.
TrustReport check_hook_trust(providers::takeover::ProxyService& service, MissionState& state);

}  // namespace larkspan::mission::trust
