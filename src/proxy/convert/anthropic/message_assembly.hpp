// Anthropic `messages` from the `input` items of a Responses request: message
// texts and media, tool calls and their results, signed thinking blocks and
// enveloped call ids carried back from earlier turns, and this program's own
// compaction summaries. Called by the request conversion. Pure: it never
// reorders items except thinking to the head of its turn and tool results to
// the head of theirs, and never checks call/result pairing (the caller does).
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string_view>

#include "proxy/convert/tool_call_items.hpp"
#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::anthropic {

using convert::ChatToolTable;

/// The messages of the input items, or an invalid-request error.
ProxyResult<boost::json::array> responses_to_anthropic_messages(const boost::json::array& items,
                                                                const ChatToolTable& tools);

/// Appends a block to the last message when it has the role, else a new message.
void push_block(boost::json::array& messages, std::string_view role, boost::json::object block);

}  // namespace larkspan::proxy::anthropic
