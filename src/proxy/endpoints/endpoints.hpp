// The model endpoints Codex calls while taken over: POST /responses and POST
// /chat/completions (with their aliases). Each reads and decodes the body,
// builds the handler context, hands the request to the forwarder through a
// narrow boundary, and answers with the relayed reply or a failed-forward
// reply. Called by the route table. Never converts a request itself and
// never logs a body or a credential.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "settings/app_config/provider.hpp"
#include "proxy/server/handler_context.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/endpoints/official_first_hooks.hpp"
#include "proxy/relay/failed_forward.hpp"
#include "proxy/relay/response_processor.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/server/proxy_state.hpp"
#include "proxy/server/route_table.hpp"
#include "proxy/upstream/attempt.hpp"

namespace larkspan::proxy::endpoints {

/// One forward as the endpoints ask for it.
struct ForwardCall {
  std::string method = "POST";
  std::string path;  // the upstream path, query included
  http::Headers headers;
  boost::json::value body;
  http::Extensions* extensions = nullptr;
  const handler_context::HandlerContext* context = nullptr;
  std::vector<app_config::Provider> providers;  // candidates in failover order
  /// Official first's forward: one attempt, to the official account only.
  bool official_route = false;
};

/// A successful forward: the reply, the provider that answered and the in-flight slot.
struct Forwarded {
  upstream::UpstreamReply reply;
  app_config::Provider provider;
  response_processor::InFlightGuard in_flight;
};

/// A failed forward: the error and the provider tried last, when any.
struct ForwardFailed {
  ProxyError error;
  std::optional<app_config::Provider> provider;
};

/// The provider loop behind the endpoints (retries, failover, breakers).
using ForwardFn = std::function<boost::asio::awaitable<std::expected<Forwarded, ForwardFailed>>(
    std::shared_ptr<server::ProxyState> state, ForwardCall call)>;

/// What the endpoints run with (one per server).
struct EndpointServices {
  handler_context::ContextSources sources;
  ForwardFn forward;
  std::shared_ptr<response_processor::UsageRecorder> recorder;
  /// Official first and the hard stop of the Responses endpoint (none: not applied).
  std::shared_ptr<const OfficialFirstHooks> official_first;
};

/// The relay context of a request: limits, models, provider and turn metadata.
response_processor::RelayContext relay_context(const handler_context::HandlerContext& context,
                                               const http::Headers& headers);
/// The turn metadata Codex sends with a request (x-codex-turn-metadata and identity headers).
usage::logger::TurnMetadata turn_metadata(const http::Headers& headers, const handler_context::HandlerContext& context);

boost::asio::awaitable<http::Reply> responses(std::shared_ptr<server::ProxyState> state, http::Request& request,
                                              std::shared_ptr<EndpointServices> services);
boost::asio::awaitable<http::Reply> chat_completions(std::shared_ptr<server::ProxyState> state, http::Request& request,
                                                     std::shared_ptr<EndpointServices> services);

/// The reply of a provider that answered with a status outside 200 to 299 on
/// the Chat and Anthropic paths: its error converted into a Responses error.
boost::asio::awaitable<ProxyResult<http::Reply>> converted_upstream_error_reply(
    const handler_context::HandlerContext& context, upstream::UpstreamResponse reply);

/// How a local compaction answers: the JSON of /responses/compact (V1) or the
/// event stream answering a compaction trigger inside /responses (V2).
enum class CompactionWire { V1, V2 };

/// POST /responses/compact: compacted locally when the provider's dialect is
/// converted, else forwarded to the provider's own compaction endpoint.
boost::asio::awaitable<http::Reply> responses_compact(std::shared_ptr<server::ProxyState> state, http::Request& request,
                                                      std::shared_ptr<EndpointServices> services);

/// Local compaction: a handoff summary from the upstream model, answered as a
/// compaction item. Every failure answers compaction_failed_response.
boost::asio::awaitable<ProxyResult<http::Reply>> compact_handler(std::shared_ptr<server::ProxyState> state,
                                                                 http::Request& request,
                                                                 const EndpointServices& services,
                                                                 handler_context::HandlerContext& context,
                                                                 const boost::json::value& body, bool stream,
                                                                 CompactionWire wire);

/// 400 {"error":{"message": localized "compaction failed" text, "type":"larkspan_compaction_failed"}}.
http::Reply compaction_failed_response(const messages::CompactionFailure& reason);

/// Fills the attempt's stream-start steps with the Responses preflight
/// (eligibility of the request and the classification of each held event).
void use_responses_preflight(upstream::AttemptServices& services);

/// Plugs both endpoints into the route table.
void install_routes(server::RouteTable& routes, std::shared_ptr<EndpointServices> services);

}  // namespace larkspan::proxy::endpoints
