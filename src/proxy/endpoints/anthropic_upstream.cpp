#include "proxy/endpoints/anthropic_upstream.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "proxy/convert/anthropic/sse_aggregation.hpp"
#include "proxy/convert/anthropic/stream_conversion.hpp"
#include "proxy/convert/anthropic/whole_reply.hpp"
#include "proxy/endpoints/converted_stream.hpp"

namespace larkspan::proxy::endpoints {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rp = relay;
using convert::ChatToolTable;

class AnthropicStreamAdapter final : public StreamConverter {
 public:
  explicit AnthropicStreamAdapter(std::shared_ptr<const ChatToolTable> tools)
      : converter_(std::move(tools)) {}

  void feed(std::string_view bytes, std::string& out) override { converter_.push(bytes, out); }
  void end(std::string& out) override { converter_.finish(out); }
  void fail(std::string_view error_text, std::string& out) override {
    converter_.fail_upstream(error_text, out);
  }
  void fail_internal(std::string_view message, std::string& out) override {
    converter_.fail_internal(message, out);
  }
  bool ended() const override { return converter_.over(); }
  std::uint64_t& events_written() override { return converter_.events_written(); }
  // Content without a stop reason at the body's end is closed as cut off at its length.
  bool cut_off() const override { return converter_.state().truncated; }
  bool too_deep() const override { return converter_.state().too_deep; }
  bool too_large() const override { return converter_.state().too_large; }

 private:
  anthropic::stream::AnthropicSseConverter converter_;
};

/// An event-stream body: after a byte-order mark and white space it starts with an SSE field.
bool looks_like_event_stream(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::string_view t = text::trim(text);
  if (t.empty()) return false;
  text = text.substr(static_cast<std::size_t>(t.data() - text.data()));
  for (std::string_view field : {"data:", "event:", "id:", "retry:", ":"})
    if (text.starts_with(field)) return true;
  return false;
}

std::unique_ptr<StreamConverter> anthropic_converter(std::shared_ptr<const ChatToolTable> tools) {
  if (!tools) tools = std::make_shared<const ChatToolTable>();
  return std::make_unique<AnthropicStreamAdapter>(std::move(tools));
}

}  // namespace

upstream::BodyStreamPtr anthropic_to_responses_stream(upstream::BodyStreamPtr anthropic_stream,
                                                      std::shared_ptr<const ChatToolTable> tools) {
  return converted_stream(std::move(anthropic_stream), anthropic_converter(std::move(tools)));
}

asio::awaitable<ProxyResult<core::Reply>> handle_anthropic_upstream(
    upstream::UpstreamResponse reply, const rp::RelayContext& context,
    std::shared_ptr<rp::UsageRecorder> recorder, std::shared_ptr<const ChatToolTable> tools,
    bool client_stream) {
  if (!tools) tools = std::make_shared<const ChatToolTable>();
  const bool sse = upstream::is_event_stream(reply);
  if (sse || (client_stream && !upstream::is_json_content_type(reply))) {
    co_return converted_stream_reply(upstream::into_body_stream(std::move(reply)), anthropic_converter(tools),
                                     context, recorder, ConvertedDialect::Anthropic);
  }

  auto whole = co_await rp::read_and_relay_body(
      std::move(reply), rp::whole_reply_limit(context.non_streaming_timeout), context.tag, context.stop);
  if (!whole) co_return fail(whole.error());
  boost::system::error_code ec;
  json::value message = json_read::parse(whole->body, ec);
  if (ec) {
    const std::string text = text::lossy_utf8(whole->body);
    if (!looks_like_event_stream(text)) {
      spdlog::error("[Codex] Failed to parse Anthropic upstream response: {}, body_bytes={}", ec.message(),
                    whole->body.size());
      co_return fail(
          ProxyError::transform_error(fmt::format("Failed to parse upstream anthropic response: {} {}",
                                                  json_read::error_text(ec), whole_body_summary(*whole))));
    }
    spdlog::warn("[Codex] Upstream returned an unmarked Anthropic SSE body, falling back to aggregation");
    auto aggregated = anthropic::aggregate_anthropic_sse(text);
    if (!aggregated) {
      spdlog::error("[Codex] Failed to aggregate Anthropic SSE body: {}", aggregated.error().display());
      co_return fail(std::move(aggregated.error()));
    }
    message = std::move(*aggregated);
  }

  if (client_stream) {
    // A whole reply to a streaming request is sent as the events of that reply.
    std::string frames = anthropic::stream::anthropic_stream_to_responses(message, tools);
    co_return converted_event_stream_reply(upstream::stream_of({upstream::StreamItem{std::move(frames)}}),
                                           context, recorder, ConvertedDialect::Anthropic);
  }

  auto converted = anthropic::anthropic_response_to_responses(std::move(message), *tools);
  if (!converted) {
    spdlog::error("[Codex] Failed to convert Anthropic response to Responses: {}",
                  converted.error().display());
    co_return fail(std::move(converted.error()));
  }
  const json::value response(std::move(*converted));
  co_return converted_whole_reply(context, recorder, std::move(*whole), response);
}

}  // namespace larkspan::proxy::endpoints
