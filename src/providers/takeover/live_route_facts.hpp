// What the route probe needs of Codex's live config.toml, kept while the file stays as it was
// read: the tray asks every 5 s, and a parse of a large taken-over file each time would cost a
// share of a core while the program sits idle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/support/app_error.hpp"

namespace larkspan::providers::takeover {

struct LiveRouteFacts {
  /// The `base_url` of the provider `model_provider` names, when that provider has a table.
  std::optional<std::string> provider_base_url;
  /// Whether the file is one the takeover wrote (`is_taken_over_config`).
  bool taken_over = false;
};

/// The facts of the live config.toml as it is now (a missing file has none of them): parsed
/// only when the file's identity differs from the last reading's.
AppResult<LiveRouteFacts> read_live_route_facts();
/// How many times the facts were made from the file's text since the program started.
std::uint64_t live_route_facts_made();

}  // namespace larkspan::providers::takeover
