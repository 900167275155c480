// The judge's status view for the user interface: availability, backend and
// model, the own-key view (never the key), the switches, the routing candidates
// and the health of the current connection. Built afresh for every call.
#pragma once

#include <optional>

#include "quorvel/records.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::quorvel {

/// The status for the given current provider (none: there is none) and route flag.
QuorvelStatus status_snapshot(const std::optional<app_config::Provider>& provider, bool route_active);

/// "…" and the last four characters of a key.
std::string key_hint(std::string_view key);

}  // namespace larkspan::quorvel
