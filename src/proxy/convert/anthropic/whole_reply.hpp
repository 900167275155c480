// Whole Anthropic Messages replies to Responses response objects, keeping the
// order of the content blocks: consecutive texts make one assistant message,
// each tool use and each carried thinking block an item of its own. Called by
// the Anthropic reply handling when Codex asked for a whole reply. Pure; fails
// only on an error envelope or an invalid arguments envelope.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string_view>

#include "proxy/convert/tool_call_items.hpp"
#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::anthropic {

/// The Responses object of one Anthropic message.
ProxyResult<boost::json::object> anthropic_response_to_responses(boost::json::value message,
                                                                 const convert::ChatToolTable& tools);

/// Appends one completed assistant message holding the pending parts (none: nothing) and empties them.
void flush_message_parts(std::string_view response_id, boost::json::array& output,
                         boost::json::array& pending_parts);

}  // namespace larkspan::proxy::anthropic
