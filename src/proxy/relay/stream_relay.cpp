#include "proxy/relay/stream_relay.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>

#include "base/runtime/memory.hpp"
#include "base/runtime/memory_release.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_text.hpp"
#include "proxy/convert/codex_responses_sse.hpp"
#include "proxy/core/sse.hpp"
#include "proxy/relay/whole_events.hpp"

namespace larkspan::proxy::relay {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

/// The relayed streams open in this process. When the last one ends, the
/// memory they freed is given back to the system: a burst of streams would
/// otherwise leave the process at its peak size.
class OpenStreams {
 public:
  static OpenStreams& instance() {
    static OpenStreams streams;
    return streams;
  }
  void opened() { count_.fetch_add(1, std::memory_order_relaxed); }
  void closed() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) runtime::return_free_memory();
  }

 private:
  std::atomic<std::size_t> count_{0};
};

/// The time limit of a stream's reads, kept by one timer for the whole stream: the timer
/// wakes when the pending read's deadline may have passed, waits on when reads moved the
/// deadline meanwhile, and interrupts a read that outlived it (its reader then reports the
/// time-out). Reads themselves only move the deadline.
struct ReadWatch {
  explicit ReadWatch(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline;
  upstream::BodyStream* reading = nullptr;  // the stream while a read of it is pending
  bool armed = false;
  bool fired = false;
};

void arm(const std::shared_ptr<ReadWatch>& watch) {
  if (watch->armed) return;
  watch->armed = true;
  watch->timer.expires_at(watch->deadline);
  watch->timer.async_wait([watch](const boost::system::error_code& ec) {
    watch->armed = false;
    if (ec || watch->reading == nullptr) return;
    if (std::chrono::steady_clock::now() < watch->deadline) {
      arm(watch);
      return;
    }
    watch->fired = true;
    watch->reading->interrupt();
  });
}

class StreamWithUsage final : public core::ReplyStream {
 public:
  StreamWithUsage(upstream::BodyStreamPtr inner, std::string tag, InFlightGuard in_flight,
                  std::shared_ptr<StreamUsageCollector> collector, std::uint32_t first_byte,
                  std::uint32_t idle, json_canonical::EventFormat format, bool content_coded)
      : inner_(std::move(inner)),
        tag_(std::move(tag)),
        in_flight_(std::move(in_flight)),
        collector_(std::move(collector)),
        first_byte_(first_byte),
        idle_(idle),
        format_(format),
        content_coded_(content_coded) {
    OpenStreams::instance().opened();
  }

  ~StreamWithUsage() override {
    if (watch_) {
      watch_->reading = nullptr;
      watch_->timer.cancel();
    }
    stop_inner();
    OpenStreams::instance().closed();
    // Dropped before the end or before its closing chunk was written: finish the usage in the
    // background.
    if (guard_armed_ && guard_) {
      if (!done_) note_dropped();
      try {
        finish_collector_later(std::move(guard_));
      } catch (const std::exception&) {
        spdlog::warn("[{}] 用量收尾守卫触发时异步运行时不可用，跳过异步收尾", tag_);
      }
    }
  }

  // The client has the whole body: the usage is worked out and recorded off the network thread.
  void end_written() override {
    if (!guard_armed_ || !guard_) return;
    guard_armed_ = false;
    auto collector = std::move(guard_);
    try {
      finish_collector_later(collector);
    } catch (const std::exception&) {
      finish_collector(*collector);
    }
  }

  // The client left: a read in progress ends now, which lets the upstream go, and this pull
  // gives an empty chunk; the server then drops the stream (its usage is finished as for any
  // dropped stream).
  void abandon() override {
    abandoned_ = true;
    if (!done_ && guard_armed_ && guard_) note_stream_end(*guard_, true);
    if (reading_ && inner_ && inner_->interruptible()) inner_->interrupt();
  }

  // The server's stop: a read in progress ends now (the upstream is let go) and this pull, or
  // the next, gives the failure event as the stream's last bytes.
  bool cut(std::string_view failure) override {
    if (done_ || cut_) return true;
    // A read that cannot be ended early would hold the failure event back until its bytes came.
    if (reading_ && !(inner_ && inner_->interruptible())) return false;
    cut_ = std::string(failure);
    if (reading_) inner_->interrupt();
    return true;
  }

  asio::awaitable<Chunk> next() override {
    if (abandoned_) co_return quiet_chunk();
    if (done_) co_return Chunk();
    if (cut_) co_return cut_chunk();
    if (!started_) start();
    const bool waiting_first = first_chunk_;
    const std::uint32_t limit = waiting_first ? first_byte_ : idle_;
    // An empty chunk (the inner stream saw only bytes that yield nothing) does
    // not restart the wait: the limit counts from the last chunk with bytes.
    if (!quiet_) waiting_since_ = std::chrono::steady_clock::now();
    const auto deadline = waiting_since_ + std::chrono::seconds(limit);
    std::optional<upstream::StreamItem> item;
    bool timed_out = false;
    reading_ = true;
    // A read that completes at once needs no time limit.
    if (limit == 0 || inner_->at_hand()) {
      auto got = co_await inner_->next();
      item = std::move(got);
    } else if (inner_->interruptible()) {
      if (!watch_) watch_ = std::make_shared<ReadWatch>(co_await asio::this_coro::executor);
      watch_->deadline = deadline;
      watch_->reading = inner_.get();
      arm(watch_);
      auto got = co_await inner_->next();
      watch_->reading = nullptr;
      if (watch_->fired)
        timed_out = true;
      else
        item = std::move(got);
    } else {
      // One timer per stream, re-armed for each wait.
      if (!timer_) {
        auto executor = co_await asio::this_coro::executor;
        timer_.emplace(executor);
      }
      timer_->expires_at(deadline);
      auto result = co_await (inner_->next() || timer_->async_wait(asio::use_awaitable));
      if (result.index() == 0)
        item = std::move(std::get<0>(result));
      else
        timed_out = true;
    }
    reading_ = false;
    // What the read brought (its interruption too) is for a client that is no longer there.
    if (abandoned_) co_return quiet_chunk();
    // Or for a stream the stop cut meanwhile.
    if (cut_) co_return cut_chunk();
    if (timed_out) {
      std::string label = waiting_first ? "first byte" : "idle";
      spdlog::error("[{}] streaming response timed out ({}, {}s)", tag_, label, limit);
      end(Ending::Broken);
      co_return aborted(fmt::format("Streaming response timed out ({} timeout, {}s)", label, limit), true);
    }
    if (!item) {
      // An event the upstream left without its blank line goes on as it came.
      if (whole_events_.held() > 0) co_return last_chunk(whole_events_.release());
      end(Ending::Clean);
      co_return Chunk();
    }
    if (auto* error = std::get_if<upstream::StreamError>(&*item)) {
      spdlog::error("[{}] upstream stream error: {}", tag_, error->text);
      end(Ending::Broken);
      co_return aborted(fmt::format("Upstream stream error: {}", error->text), false);
    }
    auto& bytes = std::get<std::string>(*item);
    quiet_ = bytes.empty();
    if (quiet_) co_return quiet_chunk();
    if (first_chunk_) {
      spdlog::debug("[{}] 已接收上游流式首包: bytes={}", tag_, bytes.size());
      first_chunk_ = false;
    }
    // Event text goes on in whole events; coded bytes as they come.
    std::string out = content_coded_ ? std::move(bytes) : whole_events_.pass(std::move(bytes));
    // The inner stream's last bytes: the stream ends with them, without a read of its end.
    if (inner_->ended()) {
      out += whole_events_.release();
      co_return last_chunk(std::move(out));
    }
    if (parsing_) feed(out);
    // All of it held: the client is asked after meanwhile, and the wait counts from these bytes.
    if (out.empty()) co_return quiet_chunk();
    Chunk chunk;
    chunk.data = std::move(out);
    co_return chunk;
  }

 private:
  static Chunk quiet_chunk() {
    Chunk chunk;
    chunk.data.emplace();
    return chunk;
  }

  /// The stream's last bytes, after a clean end of the inner stream.
  Chunk last_chunk(std::string bytes) {
    if (parsing_) feed(bytes);
    Chunk chunk;
    chunk.data = std::move(bytes);
    chunk.last = true;
    end(Ending::Clean);
    return chunk;
  }

  /// The stream's end after the stop cut it: the failure event as its last bytes, after the
  /// last whole event (the held start of an open one is dropped). A stream whose client already
  /// has part of an open event, or whose bytes are coded, cannot take an event after them: it
  /// breaks off, which the client never reads as an event.
  Chunk cut_chunk() {
    const std::string failure = *cut_;
    end(Ending::Cut);
    if (content_coded_ || whole_events_.open_event_passed()) return aborted(failure, false);
    Chunk chunk;
    chunk.data = cut_stream_event(format_, failure, whole_events_.events());
    chunk.last = true;
    chunk.failure = failure;
    return chunk;
  }

  static Chunk aborted(std::string failure, bool timed_out) {
    Chunk chunk;
    chunk.abort = true;
    chunk.failure = std::move(failure);
    chunk.timed_out = timed_out;
    return chunk;
  }

  void start() {
    started_ = true;
    // The request's own buffers (its body, the parsed and the shaped copies) are freed by the
    // time the reply is pulled: after a burst of requests, a check gives them back.
    memory_release::release_soon();
    if (collector_) {
      guard_ = collector_;
      guard_armed_ = true;
      parsing_ = true;
    }
  }

  void stop_inner() { inner_.reset(); }

  /// The server let the stream go before its end: the stop cut it (and it could not say so in
  /// its bytes), or else its client went away (the watch saw it leave, or a write failed).
  void note_dropped() {
    if (cut_) {
      mark_cut(*guard_, *cut_);
      note_stream_end(*guard_, false);
    } else {
      note_stream_end(*guard_, true);
    }
  }

  void feed(std::string_view bytes) {
    if (events_.open_event().size() > kMaxPendingEventText) {
      spdlog::warn("[{}] {}; 停止解析用量，数据照常透传", tag_,
                   fmt::format("the upstream sent more than {} bytes without ending an SSE event",
                               kMaxPendingEventText));
      events_.clear();
      parsing_ = false;
      return;
    }
    // The chunk's events are scanned where they lie; only an unfinished one is kept.
    auto& collector = *collector_;
    auto on_event = [&collector](std::string_view event) { handle_event_text(collector, event); };
    events_.feed(bytes, on_event);
  }

  enum class Ending { Clean, Broken, Cut };

  /// A clean end leaves the usage to end_written (or to the drop guard), after the closing
  /// chunk; a broken stream has no closing chunk and finishes it now. A cut one ends as a clean
  /// one, its collector told why it was cut. The end's time is taken here, on the stream's
  /// thread. A last event the upstream left without its closing blank line is never dispatched
  /// by the client, so it counts for nothing here either.
  void end(Ending ending) {
    done_ = true;
    stop_inner();
    if (collector_) {
      if (ending == Ending::Cut) mark_cut(*collector_, *cut_);
      note_stream_end(*collector_, false);
      events_.clear();
      if (ending == Ending::Broken) {
        finish_collector(*collector_);
        guard_armed_ = false;
        guard_.reset();
      }
    }
    in_flight_.reset();
  }

  upstream::BodyStreamPtr inner_;
  std::string tag_;
  InFlightGuard in_flight_;
  std::shared_ptr<StreamUsageCollector> collector_;
  std::shared_ptr<StreamUsageCollector> guard_;
  bool guard_armed_ = false;
  std::uint32_t first_byte_;
  std::uint32_t idle_;
  bool started_ = false;
  bool first_chunk_ = true;
  bool parsing_ = false;
  bool done_ = false;
  bool quiet_ = false;      // the last chunk handed on was empty
  bool reading_ = false;    // a read of the inner stream is in progress
  bool abandoned_ = false;  // the client left
  json_canonical::EventFormat format_;
  bool content_coded_;              // the bytes carry a content coding: they are no event text
  std::optional<std::string> cut_;  // the stop cut the stream, saying this
  WholeEvents whole_events_;
  std::chrono::steady_clock::time_point waiting_since_;
  sse::EventCutter events_;
  std::optional<asio::steady_timer> timer_;
  std::shared_ptr<ReadWatch> watch_;
};

}  // namespace

std::uint32_t stream_limit(std::uint32_t configured) {
  if (configured == 0) return 0;
  return configured <= 300 ? 300 : configured;
}

std::shared_ptr<core::ReplyStream> stream_with_usage(upstream::BodyStreamPtr inner, std::string tag,
                                                     InFlightGuard in_flight,
                                                     std::shared_ptr<StreamUsageCollector> collector,
                                                     std::uint32_t first_byte_seconds,
                                                     std::uint32_t idle_seconds,
                                                     json_canonical::EventFormat format, bool content_coded) {
  return std::make_shared<StreamWithUsage>(std::move(inner), std::move(tag), std::move(in_flight),
                                           std::move(collector), first_byte_seconds, idle_seconds, format,
                                           content_coded);
}

std::string cut_stream_event(json_canonical::EventFormat format, std::string_view failure,
                             std::uint64_t sequence_number) {
  json::object error;
  error["message"] = failure;
  error["type"] = "larkspan_proxy_error";
  std::string out;
  if (format == json_canonical::EventFormat::ChatCompletions) {
    json::object chunk;
    chunk["error"] = std::move(error);
    out = "data: " + json_text::compact(chunk) + "\n\n";
    return out;
  }
  json::object response;
  response["object"] = "response";
  response["status"] = "failed";
  response["output"] = json::array();
  response["error"] = std::move(error);
  codex_responses_sse::emit_failed(codex_responses_sse::FrameOut(out, sequence_number), response);
  return out;
}

}  // namespace larkspan::proxy::relay
