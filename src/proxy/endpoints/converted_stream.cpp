#include "proxy/endpoints/converted_stream.hpp"

#include "proxy/core/json_canonical.hpp"
#include "proxy/usage/parser.hpp"

namespace larkspan::proxy::endpoints {
namespace {

namespace asio = boost::asio;
namespace rp = response_processor;

class ConvertedStream final : public upstream::BodyStream {
 public:
  ConvertedStream(upstream::BodyStreamPtr upstream, std::unique_ptr<StreamConverter> converter)
      : converter_(std::move(converter)), upstream_(std::move(upstream)) {}

  bool interruptible() const override { return !upstream_ || upstream_->interruptible(); }
  void interrupt() override {
    if (upstream_) upstream_->interrupt();
  }

  asio::awaitable<std::optional<upstream::StreamItem>> next() override {
    for (;;) {
      if (!frames_.empty()) {
        std::string chunk;
        chunk.swap(frames_);
        frames_.reserve(chunk.capacity());
        co_return upstream::StreamItem{std::move(chunk)};
      }
      if (converter_->ended()) {
        upstream_.reset();
        co_return std::nullopt;
      }
      auto item = co_await upstream_->next();
      if (!item) {
        converter_->end(frames_);
      } else if (auto* bytes = std::get_if<std::string>(&*item)) {
        converter_->feed(*bytes, frames_);
      } else {
        converter_->fail(std::get<upstream::StreamError>(*item).text, frames_);
      }
      converter_->after_item();
    }
  }

 private:
  std::unique_ptr<StreamConverter> converter_;
  upstream::BodyStreamPtr upstream_;
  std::string frames_;
};

}  // namespace

upstream::BodyStreamPtr converted_stream(upstream::BodyStreamPtr upstream, std::unique_ptr<StreamConverter> converter) {
  return std::make_unique<ConvertedStream>(std::move(upstream), std::move(converter));
}

http::Reply converted_event_stream_reply(upstream::BodyStreamPtr frames, const rp::RelayContext& context,
                                         const std::shared_ptr<rp::UsageRecorder>& recorder) {
  http::Reply out;
  out.status = 200;
  out.headers.set("Content-Type", "text/event-stream");
  out.headers.set("Cache-Control", "no-cache");
  auto collector = rp::passthrough_collector(context, recorder, out.status, json_canonical::responses_descriptor());
  out.stream = rp::stream_with_usage(std::move(frames), context.tag, {}, std::move(collector),
                                     rp::stream_limit(context.streaming_first_byte_timeout),
                                     rp::stream_limit(context.streaming_idle_timeout));
  return out;
}

void record_converted_reply_usage(const rp::RelayContext& context, const std::shared_ptr<rp::UsageRecorder>& recorder,
                                  std::uint16_t status, const boost::json::value& response) {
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

}  // namespace larkspan::proxy::endpoints
