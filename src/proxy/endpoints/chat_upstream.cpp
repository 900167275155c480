#include "proxy/endpoints/chat_upstream.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "proxy/convert/chat/chat_reply.hpp"
#include "proxy/convert/chat/chat_stream.hpp"
#include "proxy/endpoints/converted_stream.hpp"
#include "proxy/relay/body_text.hpp"
#include "proxy/relay/chat_aggregate.hpp"

namespace larkspan::proxy::endpoints {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rp = relay;
using convert::ChatToolTable;

// The Chat converter with the tool-call recording of its stream.
class ChatStreamAdapter final : public StreamConverter {
 public:
  ChatStreamAdapter(std::shared_ptr<const ChatToolTable> tools, chat::history::ChatHistoryContext history)
      : tools_(std::move(tools)), converter_(*tools_), history_(std::move(history)) {}

  void feed(std::string_view bytes, std::string& out) override { converter_.feed(bytes, out); }
  void end(std::string& out) override {
    // "[DONE]" ends the converter inside `feed`: still open here, the upstream's body just
    // stopped, and without a finish reason its content was cut off.
    const auto& state = converter_.state();
    cut_off_ = !converter_.ended() && !state.finished && !state.finish_reason && state.has_content();
    converter_.end(out);
  }
  bool cut_off() const override { return cut_off_; }
  bool too_deep() const override { return converter_.too_deep(); }
  bool too_large() const override { return converter_.too_large(); }
  void fail(std::string_view error_text, std::string& out) override { converter_.fail(error_text, out); }
  void fail_internal(std::string_view message, std::string& out) override {
    converter_.fail_internal(message, out);
  }
  bool ended() const override { return converter_.ended(); }
  std::uint64_t& events_written() override { return converter_.events_written(); }

  // Tool calls are stored as soon as their items complete, so a request that
  // arrives while this stream still runs finds them; at the end all of them
  // are stored again under the final response id.
  void after_item() override {
    if (!history_.key_prefix) return;
    const auto& state = converter_.state();
    for (; recorded_ < state.recorded_items.size(); ++recorded_) {
      chat::history::store_streamed_item(history_, state.response_id, state.recorded_items[recorded_].second);
    }
    if (converter_.ended() && !final_stored_) {
      final_stored_ = true;
      // Only tool calls are kept by the history: the message and reasoning
      // items (the long ones) are not copied for it.
      boost::json::array output;
      for (const auto& [index, item] : state.recorded_items) {
        const auto* type = item.is_object() ? item.get_object().if_contains("type") : nullptr;
        if (type && type->is_string() &&
            (type->get_string() == "message" || type->get_string() == "reasoning"))
          continue;
        output.push_back(item);
      }
      chat::history::store_turn(
          history_, boost::json::object{{"id", state.response_id}, {"output", std::move(output)}});
    }
  }

 private:
  std::shared_ptr<const ChatToolTable> tools_;
  chat::stream::ChatStreamConverter converter_;
  chat::history::ChatHistoryContext history_;
  bool cut_off_ = false;
  std::size_t recorded_ = 0;
  bool final_stored_ = false;
};

ProxyError parse_failure(std::string_view message, const boost::system::error_code& ec,
                         const rp::WholeBody& whole) {
  return ProxyError::transform_error(
      fmt::format("{}: {} {}", message, json_read::error_text(ec), whole_body_summary(whole)));
}

std::unique_ptr<StreamConverter> chat_converter(std::shared_ptr<const ChatToolTable> tools,
                                                chat::history::ChatHistoryContext history) {
  if (!tools) tools = std::make_shared<const ChatToolTable>();
  return std::make_unique<ChatStreamAdapter>(std::move(tools), std::move(history));
}

}  // namespace

upstream::BodyStreamPtr chat_to_responses_stream(upstream::BodyStreamPtr chat_stream,
                                                 std::shared_ptr<const ChatToolTable> tools,
                                                 chat::history::ChatHistoryContext history) {
  return converted_stream(std::move(chat_stream), chat_converter(std::move(tools), std::move(history)));
}

asio::awaitable<ProxyResult<core::Reply>> handle_chat_upstream(upstream::UpstreamResponse reply,
                                                               const rp::RelayContext& context,
                                                               std::shared_ptr<rp::UsageRecorder> recorder,
                                                               std::shared_ptr<const ChatToolTable> tools,
                                                               chat::history::ChatHistoryContext history,
                                                               bool client_stream) {
  if (!tools) tools = std::make_shared<const ChatToolTable>();
  const bool sse = upstream::is_event_stream(reply);
  const bool json_type = upstream::is_json_content_type(reply);
  if (sse || (client_stream && !json_type)) {
    co_return converted_stream_reply(upstream::into_body_stream(std::move(reply)),
                                     chat_converter(std::move(tools), std::move(history)), context, recorder,
                                     ConvertedDialect::Chat);
  }

  auto whole = co_await rp::read_and_relay_body(
      std::move(reply), rp::whole_reply_limit(context.non_streaming_timeout), context.tag, context.stop);
  if (!whole) co_return fail(whole.error());
  boost::system::error_code ec;
  json::value parsed = json_read::parse(whole->body, ec);

  if (client_stream) {
    // A whole JSON reply to a streaming request is replayed as a Chat stream.
    if (ec) co_return fail(parse_failure("Failed to parse upstream chat response", ec, *whole));
    auto replay = relay::replay_chat_json_as_sse(parsed);
    if (!replay) {
      co_return fail(
          ProxyError::transform_error("Upstream answered a streaming request with JSON that has no choices " +
                                      whole_body_summary(*whole)));
    }
    spdlog::info("[Codex] 上游对流式请求返回了 JSON，改为按 Chat SSE 回放");
    co_return converted_event_stream_reply(
        chat_to_responses_stream(upstream::stream_of({upstream::StreamItem{std::move(*replay)}}),
                                 std::move(tools), std::move(history)),
        context, recorder, ConvertedDialect::Chat);
  }

  if (ec) {
    const std::string text = text::lossy_utf8(whole->body);
    if (!relay::looks_like_sse(text)) {
      spdlog::error("[Codex] 解析 Chat 上游响应失败: {}, body_bytes={}", ec.message(), whole->body.size());
      co_return fail(parse_failure("Failed to parse upstream chat response", ec, *whole));
    }
    spdlog::warn("[Codex] 上游对非流请求返回未标记的 SSE 体，按 Chat SSE 聚合兜底");
    auto aggregated = relay::aggregate_chat_sse(text);
    if (!aggregated) {
      spdlog::error("[Codex] SSE 聚合兜底失败: {}, body_bytes={}", aggregated.error().display(),
                    whole->body.size());
      co_return fail(
          relay::aggregation_error_with_summary(aggregated.error(), whole->headers.get("content-type"),
                                                whole->headers.get("content-encoding"), whole->body));
    }
    parsed = std::move(*aggregated);
  }

  auto converted = convert::chat_to_responses_reply(parsed, *tools);
  if (!converted) {
    spdlog::error("[Codex] Chat → Responses 响应转换失败: {}", converted.error().display());
    co_return fail(std::move(converted.error()));
  }
  const json::value response(std::move(*converted));
  chat::history::store_turn(history, response);
  co_return converted_whole_reply(context, recorder, std::move(*whole), response);
}

}  // namespace larkspan::proxy::endpoints
