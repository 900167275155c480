// The one stream adapter of the dialect converters: pulls an upstream chunk only
// when the frames of the last one were handed on, feeds it to the converter, and
// drops the upstream as soon as the converter has written its terminal event;
// and the usage recording of a whole converted reply. Used by the Chat and
// Anthropic reply handling; owns no conversion rules.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/core/http_types.hpp"
#include "proxy/core/json_canonical.hpp"
#include "proxy/relay/response_processor.hpp"
#include "proxy/upstream/upstream_body.hpp"

namespace larkspan::proxy::endpoints {

/// What the adapter needs of a streaming converter; each call appends the
/// Responses frames it produced to `out`.
class StreamConverter {
 public:
  virtual ~StreamConverter() = default;
  /// One upstream chunk, converted as far as its complete events go.
  virtual void feed(std::string_view bytes, std::string& out) = 0;
  /// The upstream body ended.
  virtual void end(std::string& out) = 0;
  /// The upstream body broke with this text.
  virtual void fail(std::string_view error_text, std::string& out) = 0;
  /// The proxy itself failed the conversion (out of memory): "response.failed"
  /// with this message, after which the converter has ended.
  virtual void fail_internal(std::string_view message, std::string& out) = 0;
  /// True once the terminal event was written.
  virtual bool ended() const = 0;
  /// The count of events written so far, which numbers the next one.
  virtual std::uint64_t& events_written() = 0;
  /// Called after every upstream item was handled (side records of the converter).
  virtual void after_item() {}
  /// After `end`: the upstream's body stopped after content with neither its end mark nor
  /// a stop reason, and the reply was closed as cut off at its length.
  virtual bool cut_off() const { return false; }
  /// The reply failed for an upstream event that nests past the parse's limit.
  virtual bool too_deep() const { return false; }
  /// The converter ended the reply at the most content a converted reply may hold.
  virtual bool too_large() const { return false; }
};

/// A body stream of Responses frames converted from `upstream` by `converter`.
/// While the upstream sends nothing that yields a frame, an empty chunk comes
/// about once a second (the writer checks the client then). `converter_close`, when
/// given, is raised when the converter closed the reply itself: failed for an event too
/// deep to read or at the converted reply's size limit, or cut off at the upstream's end.
upstream::BodyStreamPtr converted_stream(
    upstream::BodyStreamPtr upstream, std::unique_ptr<StreamConverter> converter,
    std::shared_ptr<std::atomic<relay::ConverterClose>> converter_close = {});

/// How the usage of a stream converted from `dialect` is read: as the Responses events it
/// became, with that dialect's own line for a stream that brought no usage.
enum class ConvertedDialect { Chat, Anthropic };
const json_canonical::UsageDescriptor& converted_stream_usage(ConvertedDialect dialect);

/// The client's event-stream reply over converted frames, with usage recording
/// and the stream limits of the relay.
core::Reply converted_event_stream_reply(upstream::BodyStreamPtr frames, const relay::RelayContext& context,
                                         const std::shared_ptr<relay::UsageRecorder>& recorder,
                                         ConvertedDialect dialect);

/// The client's event-stream reply over the frames `converter` makes of `upstream`. A
/// stream the converter failed for an event too deep to read is recorded as failed for it;
/// one it closed as cut off, and that brought no usage, is recorded as failed.
core::Reply converted_stream_reply(upstream::BodyStreamPtr upstream,
                                   std::unique_ptr<StreamConverter> converter,
                                   const relay::RelayContext& context,
                                   const std::shared_ptr<relay::UsageRecorder>& recorder,
                                   ConvertedDialect dialect);

/// Hands the usage of a whole reply, already converted to a Responses object, to the
/// recorder (nothing when usage logging is off or the reply carries no usage).
void record_converted_reply_usage(const relay::RelayContext& context,
                                  const std::shared_ptr<relay::UsageRecorder>& recorder, std::uint16_t status,
                                  const boost::json::value& response);

/// The client reply of a whole upstream reply converted to the Responses object `response`:
/// the upstream's status and headers (less the hop-by-hop, encoding and framing ones) with the
/// object as its JSON body. The usage goes to the recorder first.
core::Reply converted_whole_reply(const relay::RelayContext& context,
                                  const std::shared_ptr<relay::UsageRecorder>& recorder,
                                  relay::WholeBody whole, const boost::json::value& response);

/// A whole upstream body described for an error text: its type, encoding and opening bytes.
std::string whole_body_summary(const relay::WholeBody& whole);

}  // namespace larkspan::proxy::endpoints
