// The search bridge: answers a hosted web search (the body Codex POSTs to /alpha/search)
// either on this computer's ChatGPT account (the personal route, the request unchanged) or
// through a Responses provider whose model runs the built-in web_search tool (the relay
// bridge), and remembers providers that refused /alpha/search. Used by the /alpha/search
// handler and the web-search MCP tool. Never logs a query, an answer or a credential, and
// never holds a memory's lock across an upstream call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/server/handler_context.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::server {
struct ProxyState;
}

namespace larkspan::tool_servers::alpha_search_bridge {

namespace core = proxy::core;

/// Longest wait for the bridge's whole event stream.
inline constexpr std::chrono::seconds kStreamLimit{240};
/// Largest bridge event stream read.
inline constexpr std::size_t kMaxStreamBytes = 64U << 20;

/// One search request as every search operation takes it. All members are borrowed: the
/// caller awaits the operation at once.
struct SearchRequest {
  const core::Headers& headers;
  const boost::json::value& body;
  std::string_view path;
  proxy::handler_context::HandlerContext& context;
  const std::shared_ptr<proxy::server::ProxyState>& state;
  core::Extensions& extensions;
};

/// The stored channel is "personal" and the official quota allows official requests now.
bool use_personal_route();

/// The unchanged request on the official ChatGPT back end with this computer's login.
boost::asio::awaitable<proxy::ProxyResult<core::Reply>> personal_route(SearchRequest request);

/// The relay bridge: a streamed Responses request with the web_search tool, answered as
/// {"encrypted_output": null, "output": ..., "results": [...]}.
boost::asio::awaitable<proxy::ProxyResult<core::Reply>> run_bridge(SearchRequest request);

/// An upstream refusal that says the provider has no /alpha/search (404, 405, 501, or a 500
/// whose body says "does not support").
bool is_unsupported_error(const proxy::ProxyError& error);
void mark_unsupported(const app_config::Provider& provider);
void clear_unsupported(const app_config::Provider& provider);
/// True when the handler should not offer /alpha/search to these providers yet.
bool skip_native_search(const std::vector<proxy::upstream::ProviderRef>& providers);

}  // namespace larkspan::tool_servers::alpha_search_bridge
