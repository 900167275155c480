// The Responses endpoint's handling of a Chat Completions provider's 2xx reply:
// streamed replies are converted event by event as the bytes arrive, whole
// replies into one Responses object, and each framing bridged to what Codex
// asked for. Starts the usage recording of the converted reply. Called by the
// Responses endpoint after a successful forward; never logs a body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "proxy/convert/chat/chat_history.hpp"
#include "proxy/convert/tool_call_items.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/relay/response_processor.hpp"
#include "proxy/upstream/upstream_body.hpp"

namespace larkspan::proxy::endpoints {

/// A body stream of Responses events converted from a Chat Completions stream.
/// Tool calls are recorded in `history` as their items complete.
upstream::BodyStreamPtr chat_to_responses_stream(upstream::BodyStreamPtr chat_stream,
                                                 std::shared_ptr<const convert::ChatToolTable> tools,
                                                 chat::history::ChatHistoryContext history = {});

/// The client reply for a Chat provider's 2xx reply.
boost::asio::awaitable<ProxyResult<core::Reply>> handle_chat_upstream(
    upstream::UpstreamResponse reply, const relay::RelayContext& context,
    std::shared_ptr<relay::UsageRecorder> recorder, std::shared_ptr<const convert::ChatToolTable> tools,
    chat::history::ChatHistoryContext history, bool client_stream);

}  // namespace larkspan::proxy::endpoints
