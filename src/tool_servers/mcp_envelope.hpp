// The JSON-RPC 2.0 envelope the proxy's MCP tool servers share: response objects (result or
// error), the table of protocol versions and the rule that picks one, and the tool result
// object. Pure; used by the web-search and local-CLI servers.
#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace larkspan::tool_servers::mcp {

/// Supported protocol versions, newest (the default) first.
inline constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26",
                                                                      "2024-11-05"};

/// "/params/protocolVersion" when it is a supported version, else the default.
std::string_view negotiate_protocol_version(const boost::json::value& message);

/// {"jsonrpc":"2.0","id":id,"result":result}
boost::json::object result_response(const boost::json::value& id, boost::json::value result);
/// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
boost::json::object error_response(const boost::json::value& id, std::int64_t code, std::string_view message);

/// {"content":[{"type":"text","text":text}],"isError":is_error}
boost::json::object tool_result(std::string_view text, bool is_error);

/// The value at a JSON pointer, or null when it is missing.
const boost::json::value* at_pointer(const boost::json::value& value, std::string_view pointer);

}  // namespace larkspan::tool_servers::mcp
