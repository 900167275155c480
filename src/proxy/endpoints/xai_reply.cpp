#include "proxy/endpoints/xai_reply.hpp"

#include <fmt/format.h>

#include "base/support/text.hpp"
#include "proxy/convert/responses_xai.hpp"
#include "proxy/core/sse.hpp"

namespace larkspan::proxy::endpoints {
namespace {

namespace asio = boost::asio;
namespace ns = responses_namespace;
namespace xai = responses_xai;

class XaiSanitizedStream final : public upstream::BodyStream {
 public:
  XaiSanitizedStream(upstream::BodyStreamPtr upstream, ns::NamespaceMap map, std::size_t limit)
      : upstream_(std::move(upstream)), map_(std::move(map)), limit_(limit) {}

  bool interruptible() const override { return !upstream_ || upstream_->interruptible(); }
  void interrupt() override {
    if (upstream_) upstream_->interrupt();
  }

  asio::awaitable<std::optional<upstream::StreamItem>> next() override {
    for (;;) {
      if (finished_) co_return std::nullopt;
      auto item = co_await upstream_->next();
      if (!item) {
        // A last event without its blank line goes on rewritten too.
        const std::string last = sse::decode_utf8(events_.open_event());
        finish();
        if (text::trim(last).empty()) co_return std::nullopt;
        co_return upstream::StreamItem{xai::rewrite_sse_event(last, map_)};
      }
      if (auto* error = std::get_if<upstream::StreamError>(&*item)) {
        finish();
        co_return upstream::StreamItem{std::move(*error)};
      }
      // The events the chunk ends go on together, each rewritten.
      std::string out;
      auto on_event = [this, &out](std::string_view event) {
        if (text::trim(event).empty()) return;
        std::string decoded;
        if (!sse::valid_utf8(event)) {
          decoded = sse::decode_utf8(event);
          event = decoded;
        }
        out += xai::rewrite_sse_event(event, map_);
      };
      events_.feed(std::get<std::string>(*item), on_event);
      if (events_.open_event().size() > limit_) {
        finish();
        co_return upstream::StreamItem{upstream::StreamError{
            fmt::format("the upstream sent more than {} bytes without ending an SSE event", limit_)}};
      }
      if (!out.empty()) co_return upstream::StreamItem{std::move(out)};
    }
  }

 private:
  void finish() {
    finished_ = true;
    upstream_.reset();
    events_.clear();
  }

  upstream::BodyStreamPtr upstream_;
  ns::NamespaceMap map_;
  std::size_t limit_;
  sse::EventCutter events_;
  bool finished_ = false;
};

}  // namespace

upstream::BodyStreamPtr xai_sanitized_stream(upstream::BodyStreamPtr upstream, ns::NamespaceMap map,
                                             std::size_t buffer_limit) {
  return std::make_unique<XaiSanitizedStream>(std::move(upstream), std::move(map), buffer_limit);
}

bool repair_xai_reply(boost::json::value& body, const ns::NamespaceMap& map) {
  bool changed = !map.empty() && ns::restore_namespace_calls(body, map);
  return xai::fix_function_args_event(body) || changed;
}

}  // namespace larkspan::proxy::endpoints
