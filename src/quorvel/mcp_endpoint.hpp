// The judge's MCP tool server on the proxy route /quorvel/mcp: JSON-RPC 2.0, one
// message per POST, with the tools "quorvel_score" and "quorvel_select_model".
// The tools only judge: they never switch models or run tasks. Failures inside a
// tool call are tool results with "isError" true. Called by the route table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "database/database.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/server/route_table.hpp"

namespace larkspan::quorvel {

inline constexpr std::size_t kMcpBodyLimit = 131'072;
inline constexpr std::string_view kMcpServerName = "larkspan-quorvel";
inline constexpr std::string_view kMcpInstructions =
    "Quorvel provides structured judgments and model recommendations. It does not execute tasks or change "
    "the active "
    "model.";

boost::json::value tool_definitions();
boost::json::value rpc_result(const boost::json::value& id, boost::json::value result);
boost::json::value rpc_error(const boost::json::value& id, int code, std::string_view message);

/// The named text argument, or the localized text-argument message.
std::expected<std::string, std::string> text_argument(const boost::json::value& arguments,
                                                      std::string_view name, unsigned language);

/// Handles one POST; `db` serves the usage rows and the current provider.
boost::asio::awaitable<proxy::core::Reply> handle_mcp_request(std::shared_ptr<database::Database> db,
                                                              proxy::core::Request& request);

/// Serves /quorvel/mcp on a proxy's route table (the database from the server's endpoint
/// services): a body over `kMcpBodyLimit` is refused while it arrives, as soon as its
/// declared length or its bytes pass the limit.
void install_mcp_route(proxy::server::RouteTable& table);

}  // namespace larkspan::quorvel
