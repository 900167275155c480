// The mission MCP endpoint ("larkspan-mission", /mission/mcp): JSON-RPC 2.0 over one
// POST per message. Its hook tool `mission_pre_tool` hands every supervised tool call to
// the goal guard; `goal_register_check` only confirms a check the guard already stored.
// Served through the route table's hook; keeps no state and decides nothing about goals.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <memory>

#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/server/route_table.hpp"

namespace larkspan::mission {
class MissionState;
}

namespace larkspan::mission::mission_mcp {

/// Largest request body read.
inline constexpr std::size_t kMaxRequestBytes = 524'288;

/// The two tools, in order.
boost::json::array tool_definitions();

/// Answers one request against a mission state.
boost::asio::awaitable<proxy::ProxyResult<proxy::core::Reply>> handle_request(
    MissionState& state, const proxy::core::Request& request);

/// The route registration serving /mission/mcp over the process's mission state.
proxy::server::RouteRegistration routes();

}  // namespace larkspan::mission::mission_mcp
