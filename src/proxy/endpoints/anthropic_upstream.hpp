// The Responses endpoint's handling of an Anthropic Messages provider's 2xx
// reply: event streams are converted event by event as the bytes arrive, whole
// bodies (or event streams folded into one message) into one Responses object
// or, when Codex asked for a stream, into that object's events. Starts the
// usage recording of the converted reply. Called by the Responses endpoint
// after a successful forward; never logs a body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "proxy/convert/tool_call_items.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/relay/response_processor.hpp"
#include "proxy/upstream/upstream_body.hpp"

namespace larkspan::proxy::endpoints {

/// A body stream of Responses events converted from an Anthropic event stream.
upstream::BodyStreamPtr anthropic_to_responses_stream(upstream::BodyStreamPtr anthropic_stream,
                                                      std::shared_ptr<const convert::ChatToolTable> tools);

/// The client reply for an Anthropic provider's 2xx reply.
boost::asio::awaitable<ProxyResult<core::Reply>> handle_anthropic_upstream(
    upstream::UpstreamResponse reply, const relay::RelayContext& context,
    std::shared_ptr<relay::UsageRecorder> recorder, std::shared_ptr<const convert::ChatToolTable> tools,
    bool client_stream);

}  // namespace larkspan::proxy::endpoints
