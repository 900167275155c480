// POST /mcp: the web-search MCP server. Reads the POST (one message or a batch), hands each
// message to the dispatcher in order and answers the responses (202 when there are none).
// The one tool, "web_search", searches on the user's ChatGPT account when chosen and allowed,
// else (or after that failed) through the relay bridge. Keeps no state between POSTs; never
// logs a query or a credential.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::server {
struct ProxyState;
}

namespace larkspan::tool_servers::search_mcp {

/// The largest POST body read, and the refusal of a longer one.
inline constexpr std::size_t kMaxBody = 8'388'608;
inline constexpr std::string_view kBodyTooLarge = "Failed to read MCP request body: length limit exceeded";
/// The largest search reply read.
inline constexpr std::size_t kMaxReplyBytes = 8'388'608;

/// The models of the personal route, in the order they are tried.
inline constexpr std::string_view kPersonalModels[] = {"gpt-6-astra", "gpt-5.6-sol"};

/// The POST handler of /mcp and /v1/mcp.
boost::asio::awaitable<proxy::ProxyResult<proxy::core::Reply>> mcp_post(
    std::shared_ptr<proxy::server::ProxyState> state, proxy::core::Request& request);

/// One message: a response object, or none for a notification.
boost::asio::awaitable<std::optional<boost::json::object>> handle_rpc(
    const std::shared_ptr<proxy::server::ProxyState>& state, const boost::json::value& message,
    const proxy::core::Headers& headers, proxy::core::Extensions& extensions);

/// The "web_search" tool definition and the "initialize" result.
boost::json::object tool_definition();
boost::json::object initialize_result(const boost::json::value& message);

/// The search commands of the tool's arguments (the query already trimmed).
boost::json::object search_commands(std::string_view query, const boost::json::object& arguments);

/// The search request body of one attempt.
boost::json::object search_request_body(std::string_view model, std::string_view query,
                                        const boost::json::object& commands);

/// The answer text of a search reply, or the failure text (UI language).
std::expected<std::string, std::string> answer_of(std::uint16_t status, std::string_view body);

}  // namespace larkspan::tool_servers::search_mcp
