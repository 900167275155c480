#include "proxy/convert/anthropic/stream_conversion.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/convert/anthropic/reply_mappings.hpp"
#include "proxy/convert/anthropic/tool_schema.hpp"
#include "proxy/convert/anthropic/tool_uses.hpp"
#include "proxy/convert/codex_responses_sse.hpp"
#include "proxy/convert/converted_reply_limit.hpp"
#include "proxy/convert/json_members.hpp"
#include "proxy/convert/leading_space.hpp"
#include "proxy/core/json_canonical.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/usage/parser.hpp"

namespace larkspan::proxy::anthropic::stream {

namespace json = boost::json;
namespace sse_out = codex_responses_sse;
namespace tca = anthropic;
using Kind = AnthropicBlockState::Kind;

namespace {

constexpr std::size_t kMaxPendingText = 134'217'728;

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

using json_members::string_at;

std::optional<std::uint64_t> index_of(const json::object& data) {
  const auto* v = data.if_contains("index");
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

const ChatToolTable& tools_of(const AnthropicStreamState& state) {
  static const ChatToolTable kNoTools;
  return state.tools ? *state.tools : kNoTools;
}

bool is_custom(const AnthropicStreamState& state, std::string_view name) {
  const auto* entry = tools_of(state).lookup(name);
  return entry && entry->kind == convert::ChatToolEntry::Kind::Custom;
}

// The finished outputs ordered by output index, moved out of the state: only
// the terminal event takes them (no second copy of a long reply).
json::array take_sorted_outputs(AnthropicStreamState& state) {
  auto outputs = std::move(state.outputs);
  state.outputs.clear();
  std::stable_sort(outputs.begin(), outputs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::array out;
  out.reserve(outputs.size());
  for (auto& [index, item] : outputs) out.push_back(std::move(item));
  return out;
}

json::object mapped_usage(const AnthropicStreamState& state) {
  const json::value usage(state.usage);
  return tca::map_anthropic_usage(&usage);
}

void start(AnthropicStreamState& state, sse_out::FrameOut out) {
  if (state.started) return;
  state.started = true;
  json::value response = tca::response_object(state.response_id, "in_progress", state.model, json::array{},
                                              mapped_usage(state), std::nullopt);
  sse_out::emit_created(out, response);
  sse_out::emit_in_progress(out, response);
}

void merge_usage(AnthropicStreamState& state, const json::value* usage) {
  const auto* u = usage ? usage->if_object() : nullptr;
  if (!u) return;
  for (const auto& member : *u)
    if (!member.value().is_null()) state.usage[member.key()] = member.value();
}

void fail(AnthropicStreamState& state, std::string_view message, std::optional<std::string_view> code,
          sse_out::FrameOut out);

/// Closes a tool call as an assistant message telling the model it did not run.
void close_as_dropped_call(AnthropicStreamState& state, AnthropicBlockState& block, sse_out::FrameOut out) {
  const std::string item_id = fmt::format("{}_msg_{}", state.response_id, block.output_index);
  json::object message =
      sse_out::item_object(item_id, core::invalid_tool_arguments_text(core::ui_language_index(), block.name));
  sse_out::emit_output_item_done(out, block.output_index, message);
  state.outputs.emplace_back(block.output_index, std::move(message));
}

void close_reasoning(AnthropicStreamState& state, AnthropicBlockState& block, sse_out::FrameOut out) {
  if (auto* b = block.block.if_object()) {
    const auto* type = string_at(*b, "type");
    if (block.has_summary && type && *type == "thinking") {
      (*b)["thinking"] = block.buffer;
    } else if (block.thinking_bytes) {
      (*b)["thinking"] = std::string_view(block.buffer).substr(0, *block.thinking_bytes);
    }
  }
  // A thinking block the upstream did not sign (or a redacted one without
  // data) cannot travel back to it: no item, and the one announced for it gets
  // no done events.
  auto item = tca::reasoning_item_from_block(block.item_id, block.block);
  if (!item) return;
  sse_out::emit_reasoning_summary_done(out, block.output_index, block.item_id, block.buffer, *item,
                                       block.has_summary);
  state.outputs.emplace_back(block.output_index, std::move(*item));
}

void close_tool_call(AnthropicStreamState& state, AnthropicBlockState& block, sse_out::FrameOut out) {
  std::string arguments = is_blank(block.buffer) ? block.initial_input : block.buffer;
  const auto& tools = tools_of(state);
  if (tca::uses_arguments_envelope(tools, block.name)) {
    boost::system::error_code ec;
    json::value parsed = json_read::parse(arguments, ec);
    std::optional<std::string> failure;
    if (ec) {
      failure = json_read::error_text(ec);
    } else if (auto unwrapped =
                   tca::tool_schema::unwrap_arguments_envelope(true, block.name, std::move(parsed))) {
      arguments = json_text::compact(*unwrapped);
    } else {
      failure = unwrapped.error().display();
    }
    if (failure) {
      // The whole reply fails; the call announced for it stays open.
      fail(state, *failure, "invalid_tool_arguments", out);
      return;
    }
  }
  const bool custom = is_custom(state, block.name);
  if (!custom && !is_blank(arguments)) {
    boost::system::error_code ec;
    json::value parsed = json_read::parse(arguments, ec);
    if (ec || !parsed.is_object()) {
      spdlog::warn(
          "[Codex/Anthropic] dropped tool call with invalid arguments: name={} call_id={} args_bytes={} "
          "stop_reason={}",
          block.name, block.call_id, arguments.size(), state.stop_reason.value_or("<none>"));
      close_as_dropped_call(state, block, out);
      return;
    }
  }
  std::string final_arguments;
  if (is_blank(arguments)) {
    final_arguments = "{}";
  } else if (block.name == "Read") {
    final_arguments = chat::stream::drop_empty_read_pages_text(arguments);
  } else {
    final_arguments = json_canonical::canonical_or_empty_object(arguments);
  }
  const std::string_view status = state.truncated ? "incomplete" : "completed";
  json::value item =
      convert::tool_call_item(block.item_id, status, block.call_id, block.name, final_arguments, "", tools);
  if (!state.truncated) {
    if (custom) {
      const auto* input = item.is_object() ? item.get_object().if_contains("input") : nullptr;
      sse_out::emit_custom_tool_input_done(
          out, block.output_index, block.item_id,
          input && input->is_string() ? std::string_view(input->get_string()) : "");
    } else {
      sse_out::emit_function_arguments_done(out, block.output_index, block.item_id, final_arguments);
    }
  }
  sse_out::emit_output_item_done(out, block.output_index, item);
  state.outputs.emplace_back(block.output_index, std::move(item.get_object()));
}

void close_block(AnthropicStreamState& state, AnthropicBlockState& block, sse_out::FrameOut out) {
  if (block.closed) return;
  block.closed = true;
  switch (block.kind) {
    case Kind::Text: {
      json::object item =
          sse_out::emit_output_text_done(out, block.output_index, block.item_id, block.buffer);
      state.outputs.emplace_back(block.output_index, std::move(item));
      break;
    }
    case Kind::Reasoning:
      close_reasoning(state, block, out);
      break;
    case Kind::ToolCall:
      close_tool_call(state, block, out);
      break;
  }
  // The closing frames and the output item hold the text now.
  std::string().swap(block.buffer);
  std::string().swap(block.initial_input);
}

void fail(AnthropicStreamState& state, std::string_view message, std::optional<std::string_view> code,
          sse_out::FrameOut out) {
  if (state.terminal) return;
  state.terminal = true;
  state.done = true;
  // Blocks still open stay open: the failed response lists the finished items only.
  json::object error;
  error["message"] = message;
  if (code && !code->empty()) error["type"] = *code;
  json::object response = tca::response_object(state.response_id, "failed", state.model,
                                               take_sorted_outputs(state), mapped_usage(state), std::nullopt);
  response["error"] = std::move(error);
  sse_out::emit_failed(out, response);
}

void finish_reply(AnthropicStreamState& state, sse_out::FrameOut out) {
  if (state.terminal) return;
  start(state, out);
  for (auto& [index, block] : state.blocks) {
    close_block(state, block, out);
    if (state.terminal) return;
  }
  std::optional<std::string_view> stop;
  if (state.stop_reason) stop = *state.stop_reason;
  auto [status, reason] = tca::map_stop_reason(stop);
  json::object response = tca::response_object(state.response_id, status, state.model,
                                               take_sorted_outputs(state), mapped_usage(state), reason);
  sse_out::emit_completed(out, response);
  state.terminal = true;
}

void on_message_start(AnthropicStreamState& state, const json::object& data, sse_out::FrameOut out) {
  if (const auto* m = data.if_contains("message"); m && m->is_object()) {
    const auto& message = m->get_object();
    if (const auto* id = string_at(message, "id")) state.response_id = tca::response_id_from(*id);
    if (const auto* model = string_at(message, "model"); model && !model->empty()) state.model = *model;
    merge_usage(state, message.if_contains("usage"));
  }
  start(state, out);
}

void on_block_start(AnthropicStreamState& state, const json::object& data, sse_out::FrameOut out) {
  start(state, out);
  auto index = index_of(data);
  if (!index) return;
  const json::value* content = data.if_contains("content_block");
  // The block is kept beyond this event: copied out of the event's arena.
  json::value block = content ? json::value(*content, json::storage_ptr()) : json::value(nullptr);
  const json::object* b = block.if_object();
  const json::string* type = b ? string_at(*b, "type") : nullptr;
  if (!type) return;

  AnthropicBlockState record;
  const std::uint32_t n = state.next_output_index;
  const std::string& r = state.response_id;
  if (*type == "text") {
    record.kind = Kind::Text;
    record.item_id = fmt::format("{}_msg_{}", r, n);
    sse_out::open_message_item(out, n, record.item_id);
    sse_out::emit_content_part_added(out, n, record.item_id);
    if (const auto* t = string_at(*b, "text")) record.buffer = *t;
    state.content_bytes += record.buffer.size();
  } else if (*type == "thinking" || *type == "redacted_thinking") {
    record.kind = Kind::Reasoning;
    record.has_summary = *type == "thinking";
    record.item_id = fmt::format("rs_{}_{}", r, n);
    sse_out::open_reasoning_item(out, n, record.item_id);
    if (record.has_summary) {
      sse_out::emit_reasoning_summary_part_added(out, n, record.item_id);
      if (const auto* t = string_at(*b, "thinking")) record.buffer = *t;
      state.content_bytes += record.buffer.size();
    }
  } else if (*type == "tool_use") {
    record.kind = Kind::ToolCall;
    // An id or name that is missing or not a string is empty.
    const auto* id = string_at(*b, "id");
    const auto* name = string_at(*b, "name");
    record.name = name ? std::string(*name) : std::string();
    const auto& tools = tools_of(state);
    record.call_id = tca::tool_call_id(tca::uses_arguments_envelope(tools, record.name),
                                       id ? std::string_view(*id) : std::string_view{});
    if (const auto* input = b->if_contains("input");
        input && input->is_object() && !input->get_object().empty())
      record.initial_input = json_text::compact(*input);
    state.content_bytes += record.initial_input.size();
    record.item_id = convert::tool_call_item_id(record.call_id, record.name, tools);
    json::value item =
        convert::tool_call_item(record.item_id, "in_progress", record.call_id, record.name, "", "", tools);
    sse_out::emit_output_item_added(out, n, item);
  } else {
    return;
  }
  record.output_index = n;
  record.block = std::move(block);
  state.next_output_index = n + 1;
  state.blocks[*index] = std::move(record);
}

void on_block_delta(AnthropicStreamState& state, const json::object& data, sse_out::FrameOut out) {
  auto index = index_of(data);
  if (!index) return;
  auto it = state.blocks.find(*index);
  if (it == state.blocks.end()) return;
  auto& record = it->second;
  const auto* dv = data.if_contains("delta");
  const auto* delta = dv ? dv->if_object() : nullptr;
  if (!delta) return;
  const auto* type = string_at(*delta, "type");
  if (!type) return;
  if (*type == "text_delta") {
    const auto* t = string_at(*delta, "text");
    const std::string_view text = t ? std::string_view(*t) : std::string_view{};
    state.content_bytes += text.size();
    record.buffer += text;
    sse_out::emit_output_text_delta(out, record.output_index, record.item_id, text);
  } else if (*type == "thinking_delta") {
    const auto* t = string_at(*delta, "thinking");
    const std::string_view text = t ? std::string_view(*t) : std::string_view{};
    state.content_bytes += text.size();
    record.buffer += text;
    if (auto* b = record.block.if_object()) {
      // The member keeps its place among the block's members now; it gets
      // the text when the block closes.
      if (!b->contains("thinking")) (*b)["thinking"] = "";
      record.thinking_bytes = record.buffer.size();
    }
    sse_out::emit_reasoning_summary_delta(out, record.output_index, record.item_id, text);
  } else if (*type == "signature_delta") {
    if (const auto* s = string_at(*delta, "signature"))
      if (auto* b = record.block.if_object()) (*b)["signature"] = *s;
  } else if (*type == "input_json_delta") {
    const auto* p = string_at(*delta, "partial_json");
    const std::string_view piece = p ? std::string_view(*p) : std::string_view{};
    state.content_bytes += piece.size();
    record.buffer += piece;
    const bool withheld = record.name == "Read" || is_custom(state, record.name) ||
                          tca::uses_arguments_envelope(tools_of(state), record.name);
    if (!withheld) sse_out::emit_function_arguments_delta(out, record.output_index, record.item_id, piece);
  }
}

void on_error(AnthropicStreamState& state, const json::value& data, sse_out::FrameOut out) {
  const json::value* error = &data;
  if (const auto* o = data.if_object())
    if (const auto* e = o->if_contains("error")) error = e;
  std::string message;
  std::optional<std::string> code;
  if (const auto* s = error->if_string()) {
    message = *s;
  } else if (const auto* o = error->if_object(); o && string_at(*o, "message")) {
    message = *string_at(*o, "message");
  } else {
    message = json_text::compact(*error);
  }
  if (const auto* o = error->if_object())
    if (const auto* t = string_at(*o, "type")) code = std::string(*t);
  std::optional<std::string_view> code_view;
  if (code) code_view = *code;
  fail(state, message, code_view, out);
}

/// Runs the handler of one event's type.
bool dispatch(AnthropicStreamState& state, std::string_view type, const json::value& data,
              sse_out::FrameOut out) {
  if (state.terminal) return type == "error" || state.done;
  static const json::object kEmpty;
  const json::object& object = data.is_object() ? data.get_object() : kEmpty;
  if (type == "message_start") {
    on_message_start(state, object, out);
  } else if (type == "content_block_start") {
    on_block_start(state, object, out);
  } else if (type == "content_block_delta") {
    if (data.is_object()) on_block_delta(state, object, out);
  } else if (type == "content_block_stop") {
    if (auto index = index_of(object))
      if (auto it = state.blocks.find(*index); it != state.blocks.end()) close_block(state, it->second, out);
  } else if (type == "message_delta") {
    if (const auto* d = object.if_contains("delta"); d && d->is_object())
      if (const auto* s = string_at(d->get_object(), "stop_reason")) state.stop_reason = std::string(*s);
    merge_usage(state, object.if_contains("usage"));
  } else if (type == "message_stop") {
    finish_reply(state, out);
  } else if (type == "error") {
    on_error(state, data, out);
    return true;
  }
  return state.done;
}

/// The text after leading white space and byte-order marks.
std::string_view leading_trimmed(std::string_view text) {
  for (;;) {
    const std::size_t before = text.size();
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    text = leading_space::trim_start(text);
    if (text.size() == before) return text;
  }
}

/// An event (or the one JSON body) nests past the parse's limit: it is JSON the proxy cannot
/// read, not noise, and what it carried (a tool call, the usage) would be lost without a
/// word, so the reply fails.
void fail_too_deep(AnthropicStreamState& state, sse_out::FrameOut out) {
  if (state.terminal) return;
  spdlog::warn("[Codex/Anthropic] an upstream event nests too deep to read; failing the reply");
  state.too_deep = true;
  fail(state, core::format_localized_pair(core::ui_language_index(), usage::kTooDeepReplyText),
       "stream_error", out);
}

/// The upstream is sending one JSON body rather than events.
bool looks_like_json_body(std::string_view text) {
  const std::string_view t = leading_trimmed(text);
  return !t.empty() && (t.front() == '{' || t.front() == '[');
}

}  // namespace

bool on_anthropic_event(AnthropicStreamState& state, std::string_view event_text, std::string& bytes) {
  const sse_out::FrameOut out(bytes, state.events_written);
  if (is_blank(event_text)) return state.done;
  if (!state.parser) state.parser = std::make_unique<AnthropicEventParser>();
  auto& p = *state.parser;
  std::optional<std::string_view> event_name;
  std::string_view first_data;
  std::size_t data_lines = 0;
  sse::Lines lines(event_text);
  for (std::string_view line; lines.next(line);) {
    if (auto rest = sse::strip_field_prefix(line, "event")) {
      event_name = text::trim(*rest);
    } else if (auto rest = sse::strip_field_prefix(line, "data")) {
      // One data line is read where it stands; several are joined.
      if (data_lines == 0) {
        first_data = *rest;
      } else {
        if (data_lines == 1) p.joined_data.assign(first_data);
        p.joined_data += '\n';
        p.joined_data.append(*rest);
      }
      ++data_lines;
    }
  }
  if (data_lines == 0) return state.done;
  const std::string_view data_text = data_lines == 1 ? first_data : std::string_view(p.joined_data);
  // A fresh arena per event: its blocks never grow with the number of events.
  json::monotonic_resource arena(p.buffer, sizeof p.buffer);
  boost::system::error_code ec;
  p.parser.reset(json::storage_ptr(&arena));
  p.parser.write(data_text, ec);
  std::string mended;
  if (ec && surrogate_halves::has_unicode_escape(data_text)) {
    // A character whose two UTF-16 halves the upstream sent in two events.
    std::size_t replaced = 0;
    mended = surrogate_halves::mend(data_text, p.surrogate_carry, replaced);
    if (replaced > 0) {
      spdlog::warn(
          "[Codex/Anthropic] replaced {} lone UTF-16 surrogate escape(s) of an upstream event with U+FFFD",
          replaced);
    }
    ec.clear();
    p.parser.reset(json::storage_ptr(&arena));
    p.parser.write(mended, ec);
  } else if (!ec && p.surrogate_carry.high) {
    p.surrogate_carry.high.reset();
    spdlog::warn(
        "[Codex/Anthropic] a lone UTF-16 surrogate escape at the end of an upstream event found no second "
        "half");
  }
  if (json_read::too_deep(ec)) {
    p.parser.reset();
    fail_too_deep(state, out);
    return true;
  }
  if (ec) {
    p.parser.reset();
    return state.done;
  }
  bool stop = state.done;
  {
    const json::value data = p.parser.release();
    std::string_view type;
    if (const auto* o = data.if_object(); o && string_at(*o, "type")) {
      type = *string_at(*o, "type");
    } else if (event_name) {
      type = *event_name;
    }
    if (!type.empty()) stop = dispatch(state, type, data, out);
  }
  if (!state.terminal && state.content_bytes > converted_reply_limit::kMaxContentBytes) {
    state.too_large = true;
    fail(state, converted_reply_limit::too_large_text(), converted_reply_limit::kTooLargeCode, out);
    stop = true;
  }
  // Nothing of the event outlives this call.
  p.parser.reset();
  return stop;
}

namespace {

/// The frames of one whole message, through the handlers of `state` (a new one).
void whole_message(AnthropicStreamState& state, const json::value& message, sse_out::FrameOut out) {
  const auto lang = core::ui_language_index();
  const auto* m = message.if_object();
  if (!m) {
    static constexpr std::string_view kTexts[] = {
        "upstream returned a non-object Anthropic message body", "上游返回的 Anthropic 消息体不是 JSON 对象",
        "上游回傳的 Anthropic 訊息內容不是 JSON 物件",
        "上流が返した Anthropic のメッセージ本文が JSON オブジェクトではありません"};
    fail(state, kTexts[lang < 4 ? lang : 1], "invalid_response", out);
    return;
  }
  if (const auto* t = string_at(*m, "type"); (t && *t == "error") || m->contains("error")) {
    on_error(state, message, out);
    return;
  }
  json::object start_message = *m;
  start_message["content"] = json::array{};
  dispatch(state, "message_start",
           json::object{{"type", "message_start"}, {"message", std::move(start_message)}}, out);
  if (const auto* content = m->if_contains("content"); content && content->is_array()) {
    std::uint64_t i = 0;
    for (const auto& element : content->get_array()) {
      json::value copy = element;
      std::optional<std::pair<std::string_view, std::string>> delta;
      if (auto* o = copy.if_object()) {
        const auto* type = string_at(*o, "type");
        if (type && *type == "text") {
          if (const auto* t = string_at(*o, "text"))
            delta = std::pair{std::string_view("text_delta"), std::string(*t)};
          if (o->contains("text")) (*o)["text"] = "";
        } else if (type && *type == "thinking") {
          if (const auto* t = string_at(*o, "thinking"))
            delta = std::pair{std::string_view("thinking_delta"), std::string(*t)};
          if (o->contains("thinking")) (*o)["thinking"] = "";
        }
      }
      dispatch(
          state, "content_block_start",
          json::object{{"type", "content_block_start"}, {"index", i}, {"content_block", std::move(copy)}},
          out);
      if (delta) {
        json::object d{{"type", delta->first}};
        d[delta->first == "text_delta" ? "text" : "thinking"] = std::move(delta->second);
        dispatch(state, "content_block_delta",
                 json::object{{"type", "content_block_delta"}, {"index", i}, {"delta", std::move(d)}}, out);
      }
      dispatch(state, "content_block_stop", json::object{{"type", "content_block_stop"}, {"index", i}}, out);
      ++i;
    }
  }
  json::value stop = nullptr;
  if (const auto* s = m->if_contains("stop_reason")) stop = *s;
  dispatch(state, "message_delta",
           json::object{{"type", "message_delta"}, {"delta", json::object{{"stop_reason", stop}}}}, out);
  finish_reply(state, out);
}

}  // namespace

std::string anthropic_stream_to_responses(const json::value& message,
                                          std::shared_ptr<const ChatToolTable> tools) {
  AnthropicStreamState state;
  state.tools = std::move(tools);
  std::string out;
  whole_message(state, message, sse_out::FrameOut(out, state.events_written));
  return out;
}

AnthropicSseConverter::AnthropicSseConverter(std::shared_ptr<const ChatToolTable> tools) {
  state_.tools = std::move(tools);
}

bool AnthropicSseConverter::push(std::string_view bytes, std::string& out) {
  if (stopped_) return true;
  if (body_ == Body::Unknown) {
    // Until the first byte past white space and byte-order marks, the body may still be one
    // JSON object rather than events.
    // White space seen before is not scanned again.
    leading_.append(bytes);
    const std::string_view rest = leading_trimmed(std::string_view(leading_).substr(blank_prefix_));
    blank_prefix_ = leading_.size() - rest.size();
    if (rest.empty() || std::string_view("\xEF\xBB\xBF").starts_with(rest)) {
      // A byte-order mark cut short is looked at again with the bytes that complete it.
      if (!rest.empty()) blank_prefix_ -= rest.size();
      return check_pending(out);
    }
    body_ = rest.front() == '{' || rest.front() == '[' ? Body::Json : Body::Events;
    if (body_ == Body::Json) return check_pending(out);
    bytes = leading_;
  }
  if (body_ == Body::Json) {
    leading_.append(bytes);
    return check_pending(out);
  }
  auto on_event = [this, &out](std::string_view event) {
    if (stopped_) return;
    std::string decoded;
    if (!sse::valid_utf8(event)) {
      decoded = sse::decode_utf8(event);
      event = decoded;
    }
    if (on_anthropic_event(state_, event, out)) stopped_ = true;
  };
  events_.feed(bytes, on_event);
  if (!leading_.empty()) std::string().swap(leading_);
  if (stopped_) {
    events_.clear();
    return true;
  }
  return check_pending(out);
}

bool AnthropicSseConverter::check_pending(std::string& out) {
  if (std::max(leading_.size(), events_.open_event().size()) > kMaxPendingText) {
    fail(
        state_,
        core::format_localized_pair(
            core::ui_language_index(),
            fmt::format("the upstream sent more than {} bytes without ending an SSE event", kMaxPendingText)),
        "stream_error", frames(out));
    stopped_ = true;
    events_.clear();
    std::string().swap(leading_);
  }
  return stopped_;
}

void AnthropicSseConverter::fail_internal(std::string_view message, std::string& out) {
  stopped_ = true;
  events_.clear();
  std::string().swap(leading_);
  fail(state_, message, "stream_error", frames(out));
}

void AnthropicSseConverter::fail_upstream(std::string_view error_text, std::string& out) {
  if (stopped_) return;
  fail(state_, core::format_localized_pair(core::ui_language_index(), error_text), "stream_error",
       frames(out));
  stopped_ = true;
}

void AnthropicSseConverter::finish(std::string& out) {
  if (stopped_) return;
  stopped_ = true;
  // Only the text after the events already taken: those were converted as they came.
  const std::string rest = sse::decode_utf8(body_ == Body::Events ? events_.open_event() : leading_);
  events_.clear();
  std::string().swap(leading_);
  if (!is_blank(rest)) {
    bool handled = false;
    if (!state_.started && looks_like_json_body(rest)) {
      boost::system::error_code ec;
      json::value body = json_read::parse(leading_trimmed(rest), ec);
      if (json_read::too_deep(ec)) {
        fail_too_deep(state_, frames(out));
        return;
      }
      if (!ec) {
        // Numbered on from what this stream wrote before (nothing, as a rule).
        AnthropicStreamState whole;
        whole.tools = state_.tools;
        whole.events_written = state_.events_written;
        whole_message(whole, body, sse_out::FrameOut(out, whole.events_written));
        state_.events_written = whole.events_written;
        state_.terminal = true;
        handled = true;
      }
    }
    if (!handled && !state_.terminal) {
      if (on_anthropic_event(state_, rest, out)) return;
    }
  }
  if (state_.terminal) return;
  if (state_.stop_reason) {
    finish_reply(state_, frames(out));
    return;
  }
  bool has_output = !state_.outputs.empty();
  for (const auto& [index, block] : state_.blocks)
    has_output = has_output || !is_blank(block.buffer) || !is_blank(block.call_id) || !is_blank(block.name);
  if (has_output) {
    state_.stop_reason = "max_tokens";
    state_.truncated = true;
    finish_reply(state_, frames(out));
    return;
  }
  static constexpr std::string_view kTexts[] = {
      "Upstream Anthropic stream ended before message_stop",
      "上游的 Anthropic 流在 message_stop 之前就已结束", "上游的 Anthropic 串流在 message_stop 之前就已結束",
      "上流の Anthropic ストリームが message_stop の前に終了しました"};
  const auto lang = core::ui_language_index();
  fail(state_, kTexts[lang < 4 ? lang : 1], "stream_truncated", frames(out));
}

}  // namespace larkspan::proxy::anthropic::stream
