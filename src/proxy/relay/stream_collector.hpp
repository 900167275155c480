// The usage collector of one streamed reply: keeps the first 16 and the last
// 64 usage-relevant events, notes when the first model output arrived, and
// hands them to its finish action exactly once. Shared by the stream, its
// drop guard and a finishing task. On the network thread it keeps the events'
// texts as they came and builds no tree: they are parsed by the finish.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::proxy::relay {

using FinishAction =
    std::function<void(std::vector<boost::json::value> events, std::optional<std::uint64_t> first_token_ms)>;
using EventFilter = bool (*)(std::string_view data);
/// Runs a finish off the network threads, where its results are recorded (none: the blocking pool).
using FinishHandOff = std::function<void(std::function<void()> finish)>;

inline constexpr std::size_t kKeptHead = 16;
inline constexpr std::size_t kKeptTail = 64;

/// How and when a stream ended, noted by the stream where it ended (its network thread): the
/// row's times are these, not the times at which the finish works the row out.
struct StreamEnd {
  std::chrono::steady_clock::time_point at;
  std::chrono::system_clock::time_point wall;
  /// The client went away before the stream reached its end.
  bool client_left = false;
};

struct StreamUsageCollector {
  std::chrono::steady_clock::time_point start;
  FinishAction finish;
  EventFilter filter = nullptr;
  FinishHandOff hand_off;

  /// The data texts of the kept events (valid UTF-8), parsed when the collector finishes.
  std::mutex kept_mutex;
  std::vector<std::string> head;
  std::deque<std::string> tail;

  std::mutex first_token_mutex;
  std::optional<std::chrono::steady_clock::time_point> first_token_at;
  std::atomic<bool> first_token_seen{false};

  std::atomic<bool> finished{false};

  /// Why the proxy cut the stream short (the server's stop), when it did: the stream's row says
  /// so, whatever its events say. Guarded by `kept_mutex`; set before the collector finishes.
  std::optional<std::string> cut_reason;

  /// Kept events that nest past the parse's limit and were left out of the finish: set by
  /// `finish_collector` before it calls the finish action (which may read it).
  std::size_t too_deep_events = 0;

  /// The stream's end (guarded by `kept_mutex`; the first note stays).
  std::optional<StreamEnd> end;
};

std::shared_ptr<StreamUsageCollector> new_stream_collector(std::chrono::steady_clock::time_point start,
                                                           EventFilter filter, FinishAction finish);

/// True when the event carries model output (text, reasoning, tool arguments).
bool carries_model_output(const boost::json::value& event);
void mark_first_token(StreamUsageCollector& collector, const boost::json::value& event);
/// Keeps the data text of a usage-relevant event (its first-token test is the caller's).
void collect_event(StreamUsageCollector& collector, std::string data);
/// Records why the proxy cut the stream (see `cut_reason`).
void mark_cut(StreamUsageCollector& collector, std::string reason);
/// The reason `mark_cut` recorded, taken out.
std::optional<std::string> take_cut_reason(StreamUsageCollector& collector);
/// Notes the stream's end now (a later note changes nothing).
void note_stream_end(StreamUsageCollector& collector, bool client_left);
/// The noted end; none when the stream noted none.
std::optional<StreamEnd> stream_end(StreamUsageCollector& collector);
/// Calls the finish action once per collector with the kept events parsed (a text that is
/// not JSON, or nests past the parse's limit, is left out); later calls do nothing.
void finish_collector(StreamUsageCollector& collector);
/// Calls the finish action through the collector's hand-off, or on the blocking pool (throws
/// when the runtime is stopping).
void finish_collector_later(std::shared_ptr<StreamUsageCollector> collector);

/// Takes one complete event as it arrived (bytes, decoded here only when parsed): applies
/// the keep and first-token rules.
void handle_event_text(StreamUsageCollector& collector, std::string_view event_text);

}  // namespace larkspan::proxy::relay
