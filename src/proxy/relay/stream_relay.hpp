// The streaming relay: passes the bytes of a streamed reply to the client
// unchanged and in order, in whole events (the start of an event waits for its
// end), bounds the wait for the first chunk and for each later one, feeds the
// usage collector and finishes it exactly once (also when the client goes
// away), and ends a stream the server's stop cuts with its format's failure
// event after its last whole event. Never decodes the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proxy/core/http_types.hpp"
#include "proxy/core/json_canonical.hpp"
#include "proxy/relay/stream_collector.hpp"
#include "proxy/upstream/upstream_body.hpp"

namespace larkspan::proxy::relay {

/// Holds the forward's in-flight slot until released (any shared handle).
using InFlightGuard = std::shared_ptr<void>;

/// The pending event text beyond which event parsing stops.
inline constexpr std::size_t kMaxPendingEventText = 134'217'728;

/// 0 stays 0 (no limit); 1 to 300 become 300; larger values stay.
std::uint32_t stream_limit(std::uint32_t configured);

/// Wraps an inner stream of events in `format` as the client's reply body. A `content_coded`
/// stream (its bytes compressed as the upstream sent them) goes on as it comes, and its cut
/// breaks it off: no event can be read in it or written after it.
std::shared_ptr<core::ReplyStream> stream_with_usage(
    upstream::BodyStreamPtr inner, std::string tag, InFlightGuard in_flight,
    std::shared_ptr<StreamUsageCollector> collector, std::uint32_t first_byte_seconds,
    std::uint32_t idle_seconds, json_canonical::EventFormat format = json_canonical::EventFormat::Responses,
    bool content_coded = false);

/// The event that ends a stream of `format` the proxy cut short saying `failure`: for Responses
/// "response.failed" numbered `sequence_number`, for Chat Completions an "error" chunk.
std::string cut_stream_event(json_canonical::EventFormat format, std::string_view failure,
                             std::uint64_t sequence_number);

}  // namespace larkspan::proxy::relay
