// The call repairs of an xAI Responses reply on its way to Codex: flat
// namespace names back to namespaced calls and integral argument numbers, event
// by event for a stream, once for a whole body. Used by the Responses and
// compaction endpoints for xAI providers in the Responses dialect only.
// Reads the upstream only when asked for the next item; never logs contents.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>

#include "proxy/convert/responses_namespace.hpp"
#include "proxy/upstream/upstream_body.hpp"

namespace larkspan::proxy::endpoints {

/// The most text buffered without a complete event (128 MiB).
inline constexpr std::size_t kSseEventBufferLimit = 134'217'728;

/// Every event of `upstream`, rewritten where a call needs a repair.
upstream::BodyStreamPtr xai_sanitized_stream(upstream::BodyStreamPtr upstream,
                                             responses_namespace::NamespaceMap map,
                                             std::size_t buffer_limit = kSseEventBufferLimit);

/// The repairs of a whole reply body; true when it changed.
bool repair_xai_reply(boost::json::value& body, const responses_namespace::NamespaceMap& map);

}  // namespace larkspan::proxy::endpoints
