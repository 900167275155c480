// The response relay: turns an upstream reply into the client's reply without
// converting its dialect. Event streams pass through the streaming relay under
// the first-byte and idle limits; whole bodies are read under the whole-reply
// limit, decoded, inspected for usage and sent as one body. The usage found
// goes to the recording task after the reply. Called by the reply handlers.
// Never copies a stream, never logs a body or a header value outside a short list.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proxy/core/after_reply.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/core/json_canonical.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/core/server_stop.hpp"
#include "proxy/relay/relay_headers.hpp"
#include "proxy/relay/stream_collector.hpp"
#include "proxy/relay/stream_relay.hpp"
#include "proxy/relay/usage_recorder.hpp"
#include "proxy/upstream/upstream_body.hpp"

namespace larkspan::proxy::relay {

/// The largest body read or produced by decoding (128 MiB).
inline constexpr std::size_t kMaxBody = 134'217'728;

/// What the relay needs to know about the request.
struct RelayContext {
  std::string tag = "Codex";
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string request_model;
  std::optional<std::string> mapped_model;
  std::uint32_t streaming_first_byte_timeout = 0;
  std::uint32_t streaming_idle_timeout = 0;
  std::uint32_t non_streaming_timeout = 0;
  std::string provider_id;
  std::string app_type = "codex";
  usage::logger::TurnMetadata turn;
  /// The request's after-reply holder: a whole reply's usage is recorded once the client
  /// has the reply (none: at once).
  std::shared_ptr<core::AfterReply> after_reply;
  /// The request's rows (none: each record is queued on its own): the usage row joins them.
  std::shared_ptr<database::WriteBundle> rows;
  /// The server's stop as the request sees it (none: the request is never cut).
  const core::ServerStop* stop = nullptr;

  /// The mapped model when set, else the request model.
  std::string effective_model() const { return mapped_model.value_or(request_model); }
};

/// A whole upstream body after the timed read and decoding.
struct WholeBody {
  std::uint16_t status = 0;
  core::Headers headers;
  std::string body;
};

/// The whole-reply limit: `non_streaming_timeout`, 600 s when it is 0.
std::chrono::seconds whole_reply_limit(std::uint32_t non_streaming_timeout);
/// Milliseconds since `start` (truncated).
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);
/// Milliseconds from `start` to `end` (truncated; 0 when `end` comes first).
std::uint64_t milliseconds_between(std::chrono::steady_clock::time_point start,
                                   std::chrono::steady_clock::time_point end);

/// Reads and decodes the whole body within the limit (zero: none). A read the server's stop
/// cut (`stop`) ends as the stop's error, not as a failed read.
boost::asio::awaitable<ProxyResult<WholeBody>> read_and_relay_body(upstream::UpstreamResponse reply,
                                                                   std::chrono::seconds limit,
                                                                   std::string tag,
                                                                   const core::ServerStop* stop = nullptr);

/// A repair of a whole JSON reply body before it is relayed; true when it changed the body.
using WholeBodyRepair = std::function<bool(boost::json::value& body)>;

/// Builds the client reply of a reply that needs no conversion (a whole JSON
/// body goes through `repair` when one is given).
boost::asio::awaitable<ProxyResult<core::Reply>> relay_response(
    upstream::UpstreamResponse reply, const RelayContext& context, std::shared_ptr<UsageRecorder> recorder,
    const json_canonical::UsageDescriptor& descriptor, InFlightGuard in_flight = {},
    WholeBodyRepair repair = {});

/// Completes the caller's part of a hand-over (no first-token time) and starts the recording.
void finish_upstream(const RelayContext& context, const std::shared_ptr<UsageRecorder>& recorder,
                     UsageHandover handover);

/// How a converter closed the reply it made, where the upstream's own end did not decide
/// it: raised on the stream's thread, read by the usage finish.
enum class ConverterClose : std::uint8_t {
  AsUpstream,
  /// The upstream stopped after content with neither its end mark nor a stop reason.
  CutOff,
  /// An upstream event nested past the parse's limit: the reply failed for it.
  TooDeep,
  /// The converted reply reached the most content it may hold: the converter ended it.
  TooLarge,
};

/// The collector of a relayed stream; none when usage logging is off. `converter_close`,
/// when given, is raised by a converter that closed the stream itself: a stream it failed
/// for an event nesting too deep or at the converted reply's size limit is recorded as failed
/// for that, and one it closed as cut off is recorded as failed when it brought no usage.
std::shared_ptr<StreamUsageCollector> passthrough_collector(
    const RelayContext& context, std::shared_ptr<UsageRecorder> recorder, std::uint16_t status,
    const json_canonical::UsageDescriptor& descriptor,
    std::shared_ptr<const std::atomic<ConverterClose>> converter_close = {});

}  // namespace larkspan::proxy::relay
