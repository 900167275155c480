// The model endpoints Codex calls while taken over: POST /responses and POST
// /chat/completions (with their aliases). Each reads and decodes the body,
// builds the handler context, hands the request to the forwarder, and answers
// with the relayed reply or a failed-forward reply. Called by the route table.
// Never converts a request itself and never logs a body or a credential.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

#include "proxy/core/http_types.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/endpoints/official_first_hooks.hpp"
#include "proxy/endpoints/quorvel_routing_hooks.hpp"
#include "proxy/relay/failed_forward.hpp"
#include "proxy/relay/response_processor.hpp"
#include "proxy/server/handler_context.hpp"
#include "proxy/server/proxy_state.hpp"
#include "proxy/server/route_table.hpp"
#include "proxy/upstream/attempt.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::endpoints {

/// What the endpoints of one server run with: put into the server's state when the
/// server is built, read by each request from the state that serves it.
struct EndpointServices {
  handler_context::ContextSources sources;
  std::shared_ptr<relay::UsageRecorder> recorder;
  /// Official first and the hard stop of the Responses endpoint (none: not applied).
  std::shared_ptr<const OfficialFirstHooks> official_first;
  /// The judge's task routing of Responses and compaction requests (none: not applied).
  std::shared_ptr<const QuorvelRoutingHooks> quorvel_routing;
};

/// Puts the endpoints' services into a server's state (once, before it starts).
void install(server::ProxyState& state, EndpointServices services);
/// The services `install` put into the state, or none.
std::shared_ptr<const EndpointServices> endpoints_of(const server::ProxyState& state);

/// The relay context of a request: limits, models, provider and turn metadata.
relay::RelayContext relay_context(const handler_context::HandlerContext& context,
                                  const core::Headers& headers);
/// The request's turn metadata, read from its head and body when its context was built.
usage::logger::TurnMetadata turn_metadata(const core::Headers& headers,
                                          const handler_context::HandlerContext& context);

/// The model endpoints: each forwards through the forwarder installed in the serving
/// state (forward::install) with the services `install` put there.
boost::asio::awaitable<core::Reply> responses(std::shared_ptr<server::ProxyState> state,
                                              core::Request& request);
boost::asio::awaitable<core::Reply> chat_completions(std::shared_ptr<server::ProxyState> state,
                                                     core::Request& request);

/// The reply of a provider that answered with a status outside 200 to 299 on
/// the Chat and Anthropic paths: its error converted into a Responses error.
boost::asio::awaitable<ProxyResult<core::Reply>> converted_upstream_error_reply(
    const handler_context::HandlerContext& context, upstream::UpstreamResponse reply);

/// How a local compaction answers: the JSON of /responses/compact (V1) or the
/// event stream answering a compaction trigger inside /responses (V2).
enum class CompactionWire { V1, V2 };

/// POST /responses/compact: compacted locally when the provider's dialect is converted
/// or a managed connection's pool sends the model away from the official models, else
/// forwarded to the provider's own compaction endpoint.
boost::asio::awaitable<core::Reply> responses_compact(std::shared_ptr<server::ProxyState> state,
                                                      core::Request& request);

/// Local compaction: a handoff summary from the upstream model, answered as a
/// compaction item. Every failure answers compaction_failed_response.
boost::asio::awaitable<ProxyResult<core::Reply>> compact_handler(std::shared_ptr<server::ProxyState> state,
                                                                 core::Request& request,
                                                                 const EndpointServices& services,
                                                                 handler_context::HandlerContext& context,
                                                                 const boost::json::value& body, bool stream,
                                                                 CompactionWire wire);

/// 400 {"error":{"message": localized "compaction failed" text, "type":"larkspan_compaction_failed"}}.
core::Reply compaction_failed_response(const core::CompactionFailure& reason);

/// Fills the attempt's stream-start steps with the Responses preflight
/// (eligibility of the request and the classification of each held event).
void use_responses_preflight(upstream::AttemptServices& services);

/// Plugs the model endpoints (Responses, compaction, Chat Completions, /models) into the route table.
void install_routes(server::RouteTable& routes);

}  // namespace larkspan::proxy::endpoints
