// The Codex version check: the installed Codex copies, each against the
// compatibility data. Never fails: a copy that cannot be probed is left out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "capability_scan/facts.hpp"
#include "capability_scan/records.hpp"

namespace larkspan::capability_scan::codex_version {

boost::asio::awaitable<std::pair<CheckStatus, Facts>> check_codex_version();

}  // namespace larkspan::capability_scan::codex_version
