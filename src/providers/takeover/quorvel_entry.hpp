// The judge's MCP entry in Codex's live configuration while the proxy has taken
// Codex over: the takeover step that writes it (when the judge's MCP switch is on
// and the judge is available on the provider) and its update after a change of
// the switch or of the judge's availability. Runs under the Codex switch lock.
#pragma once

#include <functional>

#include "base/support/app_error.hpp"
#include "codex/live/takeover_config.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::providers::takeover {

/// Whether the judge's entry belongs in Codex's configuration for this provider.
bool quorvel_entry_wanted(const app_config::Provider& provider);
/// The takeover form's MCP steps with the judge's entry filled.
codex_live::TakeoverMcpSteps quorvel_takeover_steps(const app_config::Provider& provider);
/// Writes or removes the judge's entry in the live configuration and in the takeover
/// backup's text while taken over, as `wanted` decides (asked under the switch lock, so
/// the last update writes what holds last; false removes it). Nothing happens when the
/// takeover is off or the exit has begun.
AppResult<void> update_live_quorvel_entry(ProxyService& service, const std::function<bool()>& wanted);

}  // namespace larkspan::providers::takeover
