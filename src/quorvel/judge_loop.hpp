// The judge's background round: every 900 s, while task routing or the MCP
// endpoint is switched on and Codex is routed through the local proxy on a
// managed connection, refresh the gateway's model list, probe the connection when
// what was learned is no longer fresh, and keep the judge's MCP entry in Codex's
// configuration current.
// Started once by the feature's step at the end of the start-up recovery (its last
// phase: the first round sees the takeover the recovery put back); never ends the process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "database/database.hpp"
#include "providers/takeover/proxy_service.hpp"

namespace larkspan::quorvel {

/// One round (what every tick of the loop runs).
boost::asio::awaitable<void> judge_round(std::shared_ptr<database::Database> db,
                                         std::shared_ptr<providers::takeover::ProxyService> service);

/// Starts the rounds on the shared runtime: the first at once, then one every 900 s.
void start_judge_loop(std::shared_ptr<database::Database> db,
                      std::shared_ptr<providers::takeover::ProxyService> service);

}  // namespace larkspan::quorvel
