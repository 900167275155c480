#include "proxy/relay/response_processor.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <functional>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "proxy/core/content_encoding.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/usage/cost.hpp"

namespace larkspan::proxy::relay {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

bool debug_on() { return spdlog::should_log(spdlog::level::debug); }

UsageHandover base_from_context(const RelayContext& context) {
  UsageHandover h;
  h.provider_id = context.provider_id;
  h.app_type = context.app_type;
  h.upstream_model = context.effective_model();
  h.turn = context.turn;
  h.request_model = context.request_model;
  return h;
}

std::string top_model(const json::value& body) {
  if (const auto* o = body.if_object())
    if (const auto* m = o->if_contains("model"); m && m->is_string() && !m->get_string().empty())
      return std::string(m->get_string());
  return {};
}

/// The row of a request whose reply brought no usage to record, saying why: zero tokens,
/// `reason` as its error, the request's part, latency and creation time from `h`.
usage::logger::FailedRequestLog unpriced_row(const UsageHandover& h, std::string reason, std::uint16_t status,
                                             bool streaming) {
  usage::logger::FailedRequestLog log;
  log.request_id = usage::new_uuid_v4();
  log.provider_id = h.provider_id;
  log.app_type = h.app_type;
  log.model = h.reply_model;
  log.error_message = std::move(reason);
  log.turn = h.turn;
  log.latency_ms = h.latency_ms;
  log.created_at = h.created_at;
  log.status_code = status;
  log.is_streaming = streaming;
  return log;
}

/// `h` holds the request's part of the hand-over (`base_from_context`). `too_deep_events`
/// counts the kept events left out for nesting past the parse's limit; `end` is the stream's
/// end as the stream noted it (none: now).
void record_stream_usage(UsageHandover h, std::chrono::steady_clock::time_point start,
                         const std::shared_ptr<UsageRecorder>& recorder, std::uint16_t status,
                         const json_canonical::UsageDescriptor& descriptor, std::vector<json::value> events,
                         std::optional<std::uint64_t> first_token_ms,
                         const std::atomic<ConverterClose>* converter_close,
                         std::optional<std::string> cut_reason, std::size_t too_deep_events,
                         std::optional<StreamEnd> end) {
  usage::Events view(events);
  auto found = descriptor.parse_stream(view);
  // A model the usage names is the resolver's answer: the events are not read again for it.
  h.reply_model = found && found->model && !found->model->empty()
                      ? *found->model
                      : descriptor.resolve_model(view, h.upstream_model);
  // This runs where the rows are written, later than the stream's end by the writer's queue.
  if (!end) end = StreamEnd{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  h.latency_ms = milliseconds_between(start, end->at);
  h.created_at = usage::logger::epoch_seconds(end->wall);
  const ConverterClose close =
      converter_close ? converter_close->load(std::memory_order_acquire) : ConverterClose::AsUpstream;
  // The client had the stream as it came, but the usage sat in an event too deep to read: the
  // row says the reply's usage is unknown.
  if (!cut_reason && close == ConverterClose::AsUpstream && !found && too_deep_events > 0) {
    spdlog::debug("[{}] a relayed stream's usage event nests too deep to read; its row has no usage",
                  descriptor.app);
    recorder->record_failed_stream(unpriced_row(h, std::string(usage::kUnreadUsageText), status, true));
    return;
  }
  // A stream the proxy itself cut short failed for the proxy's reason, whatever its events say;
  // so did one its converter failed for an upstream event too deep to read. One its converter
  // ended at the converted reply's size limit failed for that limit, not for the upstream (the
  // "response.failed" it ends with is the proxy's own).
  if (cut_reason || close == ConverterClose::TooDeep || !found || found->all_zero()) {
    const bool cut = cut_reason.has_value();
    std::optional<std::string> reason = std::move(cut_reason);
    if (!reason && close == ConverterClose::TooDeep) reason = std::string(usage::kTooDeepReplyText);
    if (!reason && close == ConverterClose::TooLarge) reason = std::string(usage::kConvertedTooLargeText);
    if (!reason && !found && descriptor.stream_end_reason) reason = descriptor.stream_end_reason(view);
    // A stream whose converter closed it for an upstream that stopped short ended badly too,
    // whatever its closing event says (its usage, when it has one, is all zero).
    if (!reason && close == ConverterClose::CutOff) reason = std::string(usage::kUnfinishedStreamText);
    // The server's stop answers what it cuts as a server that is not running.
    std::uint16_t failed_status = cut ? 503 : 502;
    // A stream its client left before the end is unfinished for the client's reason, not the
    // provider's; a failure the stream reported before that stays the provider's.
    if (!cut && end->client_left && reason == usage::kUnfinishedStreamText) {
      reason = std::string(usage::kClientLeftStreamText);
      failed_status = 499;
    }
    if (reason) {
      spdlog::debug("[{}] 流式响应没有 usage 统计且没有正常收尾，记作失败记录: {}", descriptor.app, *reason);
      recorder->record_failed_stream(unpriced_row(h, std::move(*reason), failed_status, true));
      return;
    }
  }
  if ((!found || found->all_zero()) && !descriptor.no_usage_line.empty()) {
    spdlog::debug(descriptor.no_usage_line);
    return;
  }
  if (!found) {
    spdlog::debug("[{}] 流式响应缺少 usage 统计，跳过消费记录", descriptor.app);
    recorder->spawn_usage_record(std::move(h));
    return;
  }
  h.turn_end = usage::stream_ends_turn(view);
  h.usage = std::move(found);
  h.status_code = status;
  h.streaming = true;
  h.first_token_ms = first_token_ms;
  recorder->spawn_usage_record(std::move(h));
}

}  // namespace

std::chrono::seconds whole_reply_limit(std::uint32_t non_streaming_timeout) {
  return std::chrono::seconds(non_streaming_timeout == 0 ? 600 : non_streaming_timeout);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return milliseconds_between(start, std::chrono::steady_clock::now());
}

std::uint64_t milliseconds_between(std::chrono::steady_clock::time_point start,
                                   std::chrono::steady_clock::time_point end) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

asio::awaitable<ProxyResult<WholeBody>> read_and_relay_body(upstream::UpstreamResponse reply,
                                                            std::chrono::seconds limit, std::string tag,
                                                            const core::ServerStop* stop) {
  WholeBody whole;
  whole.status = reply.status();
  whole.headers = reply.headers();
  ProxyResult<std::string> body;
  // A body the attempt already read whole needs no time limit.
  if (limit.count() == 0 || reply.is_buffered()) {
    body = co_await upstream::collect_body(std::move(reply), kMaxBody);
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (upstream::collect_body(std::move(reply), kMaxBody) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      co_return fail(ProxyError::timeout(core::body_wait_timeout_text(
          core::ui_language_index(), static_cast<std::uint64_t>(limit.count()))));
    }
    body = std::move(std::get<0>(raced));
  }
  // The stop's cut ends the read (it cancels the request's handler): the request ends for that.
  if (!body && stop != nullptr && stop->cut()) co_return fail(ProxyError::server_stopped());
  if (!body) co_return fail(body.error());
  whole.body = std::move(*body);
  if (debug_on())
    spdlog::debug("[{}] 已接收上游响应体: status={}, bytes={}, headers={}", tag, whole.status,
                  whole.body.size(), header_names_text(whole.headers));
  if (auto codings = content_encoding::header_encodings(whole.headers)) {
    spdlog::debug("[{}] 解压非流式响应: content-encoding={}", tag, *codings);
    auto decoded = content_encoding::decode_body(*codings, whole.body, kMaxBody);
    if (auto* bytes = std::get_if<std::string>(&decoded)) {
      whole.body = std::move(*bytes);
      drop_encoding_headers(whole.headers);
    } else if (auto* error = std::get_if<content_encoding::DecodeError>(&decoded)) {
      if (error->kind == content_encoding::DecodeError::Kind::TooLarge)
        co_return fail(ProxyError::upstream_body_too_large(kMaxBody));
      spdlog::warn("[{}] 解压失败 ({}): {}，使用原始数据", tag, *codings, error->display());
    }
  }
  co_return whole;
}

namespace {

/// The hand-over with the caller's part filled in (no first-token time), its times taken now:
/// at the reply's end, before its row is queued.
UsageHandover completed_handover(const RelayContext& context, UsageHandover handover) {
  auto base = base_from_context(context);
  handover.provider_id = base.provider_id;
  handover.app_type = base.app_type;
  handover.upstream_model = base.upstream_model;
  handover.turn = base.turn;
  handover.latency_ms = elapsed_ms(context.start);
  handover.created_at = usage::logger::epoch_seconds();
  handover.first_token_ms.reset();
  return handover;
}

}  // namespace

void finish_upstream(const RelayContext& context, const std::shared_ptr<UsageRecorder>& recorder,
                     UsageHandover handover) {
  if (!recorder) return;
  recorder->spawn_usage_record(completed_handover(context, std::move(handover)), context.rows.get());
}

std::shared_ptr<StreamUsageCollector> passthrough_collector(
    const RelayContext& context, std::shared_ptr<UsageRecorder> recorder, std::uint16_t status,
    const json_canonical::UsageDescriptor& descriptor,
    std::shared_ptr<const std::atomic<ConverterClose>> converter_close) {
  if (!recorder || !recorder->logging_enabled()) return nullptr;
  // The finish keeps the request's part of the usage record and its start, not the whole
  // context: the request's rows and after-reply holder are not held by a stream's usage.
  auto collector = new_stream_collector(context.start, descriptor.is_usage_event, nullptr);
  // The finish belongs to its collector and runs while it lives.
  collector->finish = [base = base_from_context(context), start = context.start, recorder, status,
                       &descriptor, converter_close = std::move(converter_close), owner = collector.get()](
                          std::vector<json::value> events, std::optional<std::uint64_t> first) mutable {
    // Called once per collector: the hand-over moves on.
    record_stream_usage(std::move(base), start, recorder, status, descriptor, std::move(events), first,
                        converter_close.get(), take_cut_reason(*owner), owner->too_deep_events,
                        stream_end(*owner));
  };
  // The usage is worked out where the records are written: one hand-off from the network thread.
  // The request's rows are not held here: the work handed to them holds this collector.
  collector->hand_off = [recorder, rows = std::weak_ptr(context.rows)](std::function<void()> finish) {
    const auto bundle = rows.lock();
    recorder->queue_work(std::move(finish), bundle.get());
  };
  return collector;
}

namespace {

/// Runs `record` with the request's rows once the client has the reply (at once when the
/// request defers nothing): waking the recording task is not on the reply's way. The recorder
/// counts it as running meanwhile.
void record_after_reply(const RelayContext& context, const std::shared_ptr<UsageRecorder>& recorder,
                        std::function<void(database::WriteBundle*)> record) {
  if (!context.after_reply) {
    record(context.rows.get());
    return;
  }
  auto held = recorder->hold_until_recorded();
  context.after_reply->defer([record = std::move(record), held, rows = context.rows] { record(rows.get()); });
}

/// The row of a whole reply relayed as it came whose usage could not be read for its depth;
/// written once the client has the reply, as a usage row is.
void record_unread_usage(const RelayContext& context, const std::shared_ptr<UsageRecorder>& recorder,
                         UsageHandover h) {
  const auto status = h.status_code;
  auto row = std::make_shared<usage::logger::FailedRequestLog>(unpriced_row(
      completed_handover(context, std::move(h)), std::string(usage::kUnreadUsageText), status, false));
  record_after_reply(context, recorder, [recorder, row](database::WriteBundle* rows) {
    recorder->record_failed_stream(std::move(*row), rows);
  });
}

/// The first block of a whole reply's tree (a Responses reply with a short answer fits).
constexpr std::size_t kWholeReplyTreeBlock = 8192;

/// The whole reply's one parse: the repair (when given) and the usage handed on (when
/// logging). Nothing of the tree outlives this call.
void settle_whole_body(WholeBody& whole, const RelayContext& context,
                       const std::shared_ptr<UsageRecorder>& recorder,
                       const json_canonical::UsageDescriptor& descriptor, const WholeBodyRepair& repair) {
  // One parse serves the repair and the usage.
  const bool logging = recorder && recorder->logging_enabled();
  const std::string& tag = context.tag;
  // The reply's tree lives only in this call: its nodes come from one block on the stack
  // (more blocks when the reply is large), released together at the end.
  unsigned char first_block[kWholeReplyTreeBlock];
  json::monotonic_resource nodes(first_block, sizeof first_block);
  boost::system::error_code ec;
  json::value parsed = json_read::parse(whole.body, ec, &nodes);
  if (repair && !ec && repair(parsed)) {
    whole.body = json_text::compact(parsed);
    whole.headers.remove("content-length");
  }
  if (!logging) {
    spdlog::debug("[{}] usage logging 已关闭，跳过非流式 usage 解析", tag);
  } else {
    UsageHandover h;
    h.request_model = context.request_model;
    h.status_code = whole.status;
    h.streaming = false;
    if (json_read::too_deep(ec)) {
      // Relayed as it came, but its usage cannot be read: the row says so, without usage.
      spdlog::debug("[{}] a relayed reply nests too deep to read ({} bytes); its row has no usage", tag,
                    whole.body.size());
      h.reply_model = context.effective_model();
      record_unread_usage(context, recorder, std::move(h));
      return;
    }
    if (ec) {
      spdlog::debug("[{}] <<< 响应 (非 JSON): {} bytes", tag, whole.body.size());
      h.reply_model = context.effective_model();
    } else if (auto found = descriptor.parse_body(parsed)) {
      if (found->model && !found->model->empty())
        h.reply_model = *found->model;
      else if (auto m = top_model(parsed); !m.empty())
        h.reply_model = m;
      else
        h.reply_model = context.effective_model();
      h.turn_end = usage::reply_ends_turn(parsed);
      h.usage = std::move(found);
    } else {
      auto m = top_model(parsed);
      h.reply_model = m.empty() ? context.effective_model() : m;
      spdlog::debug("[{}] 未能解析 usage 信息，跳过记录", tag);
    }
    auto handover = std::make_shared<UsageHandover>(completed_handover(context, std::move(h)));
    record_after_reply(context, recorder, [recorder, handover](database::WriteBundle* rows) {
      recorder->spawn_usage_record(std::move(*handover), rows);
    });
  }
}

}  // namespace

asio::awaitable<ProxyResult<core::Reply>> relay_response(upstream::UpstreamResponse reply,
                                                         const RelayContext& context,
                                                         std::shared_ptr<UsageRecorder> recorder,
                                                         const json_canonical::UsageDescriptor& descriptor,
                                                         InFlightGuard in_flight, WholeBodyRepair repair) {
  const std::string& tag = context.tag;
  if (upstream::is_event_stream(reply)) {
    core::Reply out;
    out.status = reply.status();
    out.headers = std::move(reply.headers());  // only the body is read on
    if (debug_on())
      spdlog::debug("[{}] 已接收上游流式响应: status={}, headers={}", tag, out.status,
                    header_names_text(out.headers));
    const auto codings = content_encoding::header_encodings(out.headers);
    if (codings)
      spdlog::warn(
          "[{}] 流式响应含 content-encoding={}，SSE 解析可能失败。上游在 accept-encoding 透传后压缩了 SSE "
          "流。",
          tag, *codings);
    strip_hop_by_hop(out.headers);
    auto collector = passthrough_collector(context, recorder, out.status, descriptor);
    out.stream = stream_with_usage(upstream::into_body_stream(std::move(reply)), tag, std::move(in_flight),
                                   std::move(collector), stream_limit(context.streaming_first_byte_timeout),
                                   stream_limit(context.streaming_idle_timeout), descriptor.events,
                                   codings.has_value());
    co_return out;
  }

  auto whole = co_await read_and_relay_body(
      std::move(reply), whole_reply_limit(context.non_streaming_timeout), tag, context.stop);
  if (!whole) co_return fail(whole.error());
  strip_hop_by_hop(whole->headers);
  spdlog::debug("[{}] 上游响应体已接收: bytes={} (content omitted)", tag, whole->body.size());
  if (repair || (recorder && recorder->logging_enabled())) {
    settle_whole_body(*whole, context, recorder, descriptor, repair);
  } else {
    spdlog::debug("[{}] usage logging 已关闭，跳过非流式 usage 解析", tag);
  }
  core::Reply out;
  out.status = whole->status;
  out.headers = std::move(whole->headers);
  out.body = std::move(whole->body);
  co_return out;
}

}  // namespace larkspan::proxy::relay
