// Whole Chat Completions replies to Responses response objects, and the Chat
// usage object to the Responses usage object (also used by the stream
// converter). Called by the Responses endpoint's Chat reply handling.
// Pure functions over JSON values; only the warning lines of dropped calls.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proxy/convert/tool_call_items.hpp"
#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::convert {

/// The Responses usage object of a Chat "usage" member (zeros for a non-object).
boost::json::object map_chat_usage(const boost::json::value* usage);

/// The Responses response object of one whole Chat reply; TransformError
/// ("No choices in chat response", ...) or a 502 UpstreamError when the reply
/// carries no usable choice.
ProxyResult<boost::json::object> chat_to_responses_reply(const boost::json::value& reply,
                                                         const ChatToolTable& tools);

}  // namespace larkspan::proxy::convert
