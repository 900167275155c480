// The access log's view of a response body: counts the bytes sent, notices
// whether the body ended, failed or was abandoned, and with capture on keeps a
// bounded text of it (event streams summarised: structure kept, deltas counted,
// repeats of the request left out). Sends the entry's completion exactly once.
// Passes every frame through unchanged; copies nothing while capture is off.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/access_log/outcome_slot.hpp"
#include "proxy/access_log/writer.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/core/sse.hpp"

namespace larkspan::proxy::access_log {

/// Most bytes a tap holds of a raw body, of structural events, or of an unfinished event.
inline constexpr std::size_t kTapHoldLimit = 524'288;
/// Most bytes of delta events kept while no final event has arrived.
inline constexpr std::size_t kDeltaKeepLimit = 65'536;

/// What a tap needs besides the body.
struct TapSetup {
  std::string request_id;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<AccessOutcomeSlot> slot;
  bool is_event_stream = false;
  std::shared_ptr<AccessLogWriter> writer;
  /// The request's rows (none: each event is queued on its own).
  std::shared_ptr<database::WriteBundle> rows;
  bool capture = false;
  std::optional<std::string> content_codings;
};

/// The summary of an event stream being captured.
struct SseCapture {
  sse::EventCutter cutter{kTapHoldLimit};
  std::string head_text;
  std::deque<std::string> kept_deltas;
  std::optional<std::string> final_event;
  std::uint64_t kept_delta_bytes = 0;
  std::uint64_t delta_count = 0;
  std::uint64_t delta_bytes = 0;
  std::uint64_t start_count = 0;
  std::uint64_t start_bytes = 0;
  std::uint64_t over_count = 0;
  std::uint64_t over_bytes = 0;
  std::uint64_t same_as_request_bytes = 0;

  /// Appends received bytes and handles every complete event.
  void feed(std::string_view bytes);
  /// The stored text, or none when there is nothing worth storing.
  std::optional<std::string> stored_text();
};

/// (event line, data) of one event text; none when its data is not JSON.
std::optional<std::pair<std::optional<std::string>, boost::json::value>> parse_sse_event(
    std::string_view text);
std::string render_sse_event(const std::optional<std::string>& event_line, const boost::json::value& data);
void push_event_text(SseCapture& capture, std::string_view text);

/// Wraps a streamed body. Given the request's entry, it sends the entry once the first chunk
/// is written (or the body ended or broke before that), ahead of the completion; the entry
/// hands the request's rows gathered so far over with it.
std::shared_ptr<core::ReplyStream> new_body_tap(TapSetup setup, std::shared_ptr<core::ReplyStream> inner,
                                                std::optional<AccessLogEntry> entry = std::nullopt);

/// The completion of a whole (not streamed) body: computed when the reply is
/// handed to the server, sent when the write ended (or failed, when dropped unconfirmed).
/// Given the request's entry, it sends the entry then, with the completion in it:
/// one row written once instead of a row and its update.
class WholeBodyTap {
 public:
  WholeBodyTap(TapSetup setup, const std::string& body, std::optional<AccessLogEntry> entry = std::nullopt);
  ~WholeBodyTap();
  WholeBodyTap(const WholeBodyTap&) = delete;
  WholeBodyTap& operator=(const WholeBodyTap&) = delete;
  /// The body was written to the client.
  void written();

 private:
  void finish(bool completed);
  TapSetup setup_;
  std::uint64_t bytes_ = 0;
  std::optional<std::string> stored_;
  std::optional<AccessLogEntry> entry_;
  bool finished_ = false;
};

}  // namespace larkspan::proxy::access_log
