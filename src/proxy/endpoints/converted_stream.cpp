#include "proxy/endpoints/converted_stream.hpp"

#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <new>

#include "base/support/json_text.hpp"
#include "proxy/convert/converted_reply_limit.hpp"
#include "proxy/core/json_canonical.hpp"
#include "proxy/relay/body_text.hpp"
#include "proxy/usage/parser.hpp"

namespace larkspan::proxy::endpoints {
namespace {

namespace asio = boost::asio;
namespace rp = relay;

// The frame that ends a reply when even the converter's own failure could not be
// written (the memory ran out twice): fixed text around its sequence number, no
// allocation beyond the appends.
constexpr std::string_view kOutOfMemoryFrameHead =
    "event: response.failed\ndata: {\"type\":\"response.failed\",\"sequence_number\":";
constexpr std::string_view kOutOfMemoryFrameTail =
    ",\"response\":{\"object\":\"response\",\"status\":\"failed\",\"output\":[],\"error\":{\"message\":"
    "\"the proxy ran out of memory while converting the upstream reply\",\"type\":\"stream_error\"}}}\n\n";

// The number of whole frames in `text` (each ends with the only blank line it holds).
std::uint64_t frames_in(std::string_view text) {
  std::uint64_t count = 0;
  for (auto at = text.find("\n\n"); at != std::string_view::npos; at = text.find("\n\n", at + 2)) ++count;
  return count;
}

// While upstream items yield no frame (pings, comments, text held back), an
// empty chunk goes to the writer this often, so that it can see whether the
// client is still there.
constexpr auto kQuietCheck = std::chrono::seconds(1);

class ConvertedStream final : public upstream::BodyStream {
 public:
  ConvertedStream(upstream::BodyStreamPtr upstream, std::unique_ptr<StreamConverter> converter,
                  std::shared_ptr<std::atomic<rp::ConverterClose>> converter_close)
      : converter_(std::move(converter)),
        upstream_(std::move(upstream)),
        converter_close_(std::move(converter_close)) {}

  bool interruptible() const override { return !upstream_ || upstream_->interruptible(); }
  void interrupt() override {
    if (upstream_) upstream_->interrupt();
  }
  // The frames handed over last closed the reply.
  bool ended() const override { return frames_.empty() && (gave_up_ || converter_->ended()); }

  asio::awaitable<std::optional<upstream::StreamItem>> next() override {
    auto quiet_since = std::chrono::steady_clock::now();
    for (;;) {
      if (!frames_.empty()) {
        std::string chunk;
        chunk.swap(frames_);
        frames_.reserve(std::min<std::size_t>(chunk.capacity(), kKeptRoom));
        co_return upstream::StreamItem{std::move(chunk)};
      }
      if (gave_up_ || converter_->ended()) {
        upstream_.reset();
        co_return std::nullopt;
      }
      if (std::chrono::steady_clock::now() - quiet_since >= kQuietCheck)
        co_return upstream::StreamItem{std::string()};
      auto item = co_await upstream_->next();
      convert(item);
      // The upstream's last bytes: its end is at hand, so the closing frames go with theirs.
      if (item && upstream_->ended()) {
        std::optional<upstream::StreamItem> end;
        convert(end);
      }
    }
  }

 private:
  // Room of the frame buffer kept between chunks (the closing frames of a long
  // reply are not kept for the rest of the stream).
  static constexpr std::size_t kKeptRoom = 1 << 20;

  // One upstream item through the converter. Memory that runs out inside the
  // conversion ends the reply with "response.failed", never with a dropped
  // connection: the frames are cut back to the last whole one first.
  void convert(std::optional<upstream::StreamItem>& item) {
    const std::size_t before = frames_.size();
    const std::uint64_t numbered_before = converter_->events_written();
    try {
      if (!item) {
        converter_->end(frames_);
      } else if (auto* bytes = std::get_if<std::string>(&*item)) {
        converter_->feed(*bytes, frames_);
      } else {
        converter_->fail(std::get<upstream::StreamError>(*item).text, frames_);
      }
      note_close(!item);
      converter_->after_item();
      return;
    } catch (const std::bad_alloc&) {
    }
    item.reset();
    const auto whole = frames_.rfind("\n\n");
    frames_.resize(whole == std::string::npos || whole + 2 < before ? before : whole + 2);
    // The frames cut off gave up their numbers: the next frame takes the one after the last kept.
    const std::uint64_t numbered = numbered_before + frames_in(std::string_view(frames_).substr(before));
    converter_->events_written() = numbered;
    try {
      spdlog::error(
          "[Codex] out of memory while converting an upstream reply; ending it with response.failed");
      if (!converter_->ended())
        converter_->fail_internal(converted_reply_limit::out_of_memory_text(), frames_);
    } catch (const std::bad_alloc&) {
      frames_.resize(before);
      char number[24];
      const auto written = std::to_chars(number, number + sizeof number, numbered_before);
      frames_.append(kOutOfMemoryFrameHead).append(number, written.ptr).append(kOutOfMemoryFrameTail);
      converter_->events_written() = numbered_before + 1;
    }
    gave_up_ = true;
  }

  // Tells the usage finish how the converter closed the reply, once it did so itself.
  void note_close(bool upstream_ended) {
    if (!converter_close_ ||
        converter_close_->load(std::memory_order_relaxed) != rp::ConverterClose::AsUpstream)
      return;
    if (converter_->too_deep())
      converter_close_->store(rp::ConverterClose::TooDeep, std::memory_order_release);
    else if (converter_->too_large())
      converter_close_->store(rp::ConverterClose::TooLarge, std::memory_order_release);
    else if (upstream_ended && converter_->cut_off())
      converter_close_->store(rp::ConverterClose::CutOff, std::memory_order_release);
  }

  std::unique_ptr<StreamConverter> converter_;
  upstream::BodyStreamPtr upstream_;
  std::shared_ptr<std::atomic<rp::ConverterClose>> converter_close_;
  std::string frames_;
  bool gave_up_ = false;
};

}  // namespace

upstream::BodyStreamPtr converted_stream(upstream::BodyStreamPtr upstream,
                                         std::unique_ptr<StreamConverter> converter,
                                         std::shared_ptr<std::atomic<rp::ConverterClose>> converter_close) {
  return std::make_unique<ConvertedStream>(std::move(upstream), std::move(converter),
                                           std::move(converter_close));
}

namespace {

core::Reply event_stream_reply(upstream::BodyStreamPtr frames, const rp::RelayContext& context,
                               const std::shared_ptr<rp::UsageRecorder>& recorder, ConvertedDialect dialect,
                               std::shared_ptr<const std::atomic<rp::ConverterClose>> converter_close) {
  core::Reply out;
  out.status = 200;
  out.headers.set("Content-Type", "text/event-stream");
  out.headers.set("Cache-Control", "no-cache");
  auto collector = rp::passthrough_collector(context, recorder, out.status, converted_stream_usage(dialect),
                                             std::move(converter_close));
  out.stream = rp::stream_with_usage(std::move(frames), context.tag, {}, std::move(collector),
                                     rp::stream_limit(context.streaming_first_byte_timeout),
                                     rp::stream_limit(context.streaming_idle_timeout),
                                     json_canonical::EventFormat::Responses);
  return out;
}

}  // namespace

const json_canonical::UsageDescriptor& converted_stream_usage(ConvertedDialect dialect) {
  const auto with_line = [](std::string_view line) {
    auto descriptor = json_canonical::responses_descriptor();
    descriptor.no_usage_line = line;
    return descriptor;
  };
  static const json_canonical::UsageDescriptor chat =
      with_line("[Codex] 流式响应 usage 全 0 或缺失，跳过消费记录");
  static const json_canonical::UsageDescriptor anthropic = with_line(
      "[Codex] Anthropic streaming response usage is all-zero or missing, skipping usage recording");
  return dialect == ConvertedDialect::Chat ? chat : anthropic;
}

core::Reply converted_event_stream_reply(upstream::BodyStreamPtr frames, const rp::RelayContext& context,
                                         const std::shared_ptr<rp::UsageRecorder>& recorder,
                                         ConvertedDialect dialect) {
  return event_stream_reply(std::move(frames), context, recorder, dialect, {});
}

core::Reply converted_stream_reply(upstream::BodyStreamPtr upstream,
                                   std::unique_ptr<StreamConverter> converter,
                                   const rp::RelayContext& context,
                                   const std::shared_ptr<rp::UsageRecorder>& recorder,
                                   ConvertedDialect dialect) {
  auto converter_close = std::make_shared<std::atomic<rp::ConverterClose>>(rp::ConverterClose::AsUpstream);
  return event_stream_reply(converted_stream(std::move(upstream), std::move(converter), converter_close),
                            context, recorder, dialect, converter_close);
}

void record_converted_reply_usage(const rp::RelayContext& context,
                                  const std::shared_ptr<rp::UsageRecorder>& recorder, std::uint16_t status,
                                  const boost::json::value& response) {
  if (!recorder || !recorder->logging_enabled()) return;
  auto found = json_canonical::responses_descriptor().parse_body(response);
  if (!found) return;
  rp::UsageHandover h;
  h.request_model = context.request_model;
  h.status_code = status;
  h.streaming = false;
  h.reply_model = found->model && !found->model->empty() ? *found->model : context.effective_model();
  h.turn_end = usage::reply_ends_turn(response);
  h.usage = std::move(found);
  rp::finish_upstream(context, recorder, std::move(h));
}

core::Reply converted_whole_reply(const rp::RelayContext& context,
                                  const std::shared_ptr<rp::UsageRecorder>& recorder, rp::WholeBody whole,
                                  const boost::json::value& response) {
  record_converted_reply_usage(context, recorder, whole.status, response);
  core::Reply out;
  out.status = whole.status;
  out.headers = std::move(whole.headers);
  rp::strip_hop_by_hop(out.headers);
  rp::drop_encoding_headers(out.headers);
  out.headers.remove("content-length");
  out.headers.remove("transfer-encoding");
  out.headers.remove("content-type");
  out.headers.set("content-type", "application/json");
  out.body = json_text::compact(response);
  return out;
}

std::string whole_body_summary(const rp::WholeBody& whole) {
  return rp::body_summary(whole.headers.get("content-type"), whole.headers.get("content-encoding"),
                          whole.body);
}

}  // namespace larkspan::proxy::endpoints
