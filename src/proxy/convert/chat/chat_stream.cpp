#include "proxy/convert/chat/chat_stream.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>

#include "base/support/text.hpp"
#include "proxy/convert/chat/chat_reply.hpp"
#include "proxy/convert/codex_chat_common.hpp"
#include "proxy/convert/codex_responses_sse.hpp"
#include "proxy/convert/converted_reply_limit.hpp"
#include "proxy/convert/json_members.hpp"
#include "proxy/convert/leading_space.hpp"
#include "proxy/core/json_canonical.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/core/notices.hpp"
#include "proxy/core/sse.hpp"
#include "proxy/usage/parser.hpp"

namespace larkspan::proxy::chat::stream {
namespace {

namespace json = boost::json;
namespace events = codex_responses_sse;
namespace tcc = convert;
using Kind = tcc::ChatToolEntry::Kind;

constexpr std::array<std::string_view, 4> k_truncated = {
    "Upstream Chat Completions stream ended before sending finish_reason",
    "上游的 Chat Completions 流在发送 finish_reason 之前就已结束",
    "上游的 Chat Completions 串流在送出 finish_reason 之前就已結束",
    "上流の Chat Completions ストリームが finish_reason を送信する前に終了しました",
};

core::LanguageIndex language() { return std::min<core::LanguageIndex>(core::ui_language_index(), 3); }

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

using leading_space::trim_start;

using json_members::string_member;

std::optional<std::uint64_t> count_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

bool is_custom(const ChatStreamState& state, std::string_view name) {
  const auto* entry = state.tools->lookup(name);
  return entry && entry->kind == Kind::Custom;
}

json::object reasoning_item(const ChatStreamState& state) {
  json::object item;
  item["id"] = state.reasoning_id;
  item["type"] = "reasoning";
  item["summary"] = json::array{json::object{{"type", "summary_text"}, {"text", state.reasoning_text}}};
  return item;
}

void open_call(ChatStreamState& state, StreamedToolCall& call, events::FrameOut out) {
  call.output_index = state.next_output_index++;
  call.opened = true;
  call.item_id = tcc::tool_call_item_id(call.call_id, call.name, *state.tools);
  auto item = tcc::tool_call_item(call.item_id, "in_progress", call.call_id, call.name, "", call.reasoning,
                                  *state.tools);
  events::emit_output_item_added(out, *call.output_index, item);
}

// Announces the calls from the open cursor on, in Chat index order, while
// each has its id and name.
void opening_pass(ChatStreamState& state, events::FrameOut out) {
  for (auto it = state.tool_calls.find(state.open_cursor); it != state.tool_calls.end();
       it = state.tool_calls.find(state.open_cursor)) {
    auto& call = it->second;
    if (call.opened || call.done) {
      ++state.open_cursor;
      continue;
    }
    if (call.call_id.empty() || call.name.empty()) break;
    open_call(state, call, out);
    if (!call.arguments.empty() && !is_custom(state, call.name)) {
      events::emit_function_arguments_delta(out, *call.output_index, call.item_id, call.arguments);
    }
    ++state.open_cursor;
  }
}

std::uint64_t chat_index_of(const ChatStreamState& state, const json::object& element) {
  if (auto index = count_member(element, "index")) return *index;
  const bool any_call = !state.tool_calls.empty();
  const std::uint64_t largest = any_call ? state.tool_calls.rbegin()->first : 0;
  if (auto id = string_member(element, "id"); id && !id->empty()) {
    if (auto it = state.call_index_by_id.find(std::string(*id)); it != state.call_index_by_id.end())
      return it->second;
    return any_call ? largest + 1 : 0;
  }
  return largest;
}

// Reasoning given to tool calls: each piece goes to one call only, so a reply
// with many calls carries its reasoning once (in the reasoning item) plus once
// among the calls, never once per call.
void attach_reasoning(StreamedToolCall& call, std::string_view reasoning) {
  if (call.reasoning.empty()) {
    call.reasoning = trim_start(reasoning);
  } else {
    call.reasoning.append(reasoning);
  }
}

void on_tool_calls(ChatStreamState& state, const json::array& calls, events::FrameOut out) {
  flush_think_buffer(state, out);
  // The reasoning no call carries yet goes to the first call that has none.
  std::string_view reasoning =
      text::trim(std::string_view(state.reasoning_text).substr(state.reasoning_attached));
  close_reasoning(state, out);
  for (const auto& value : calls) {
    const auto* element = value.if_object();
    if (element == nullptr) continue;
    const std::uint64_t index = chat_index_of(state, *element);
    auto& call = state.tool_calls[index];
    if (auto id = string_member(*element, "id"); id && !id->empty()) {
      call.call_id = *id;
      state.call_index_by_id.emplace(call.call_id, index);
    }
    std::string_view fragment;
    if (const auto* fn = element->if_contains("function"); fn && fn->is_object()) {
      if (auto name = string_member(fn->get_object(), "name"); name && !name->empty()) call.name = *name;
      if (auto args = string_member(fn->get_object(), "arguments"); args && !args->empty()) {
        fragment = *args;
        call.arguments.append(fragment);
        state.content_bytes += fragment.size();
      }
    }
    if (!reasoning.empty() && call.reasoning.empty()) {
      call.reasoning = reasoning;
      reasoning = {};
      state.reasoning_attached = state.reasoning_text.size();
    }
    if (call.opened && !fragment.empty() && !is_custom(state, call.name)) {
      events::emit_function_arguments_delta(out, *call.output_index, call.item_id, fragment);
    }
    opening_pass(state, out);
  }
}

void on_content(ChatStreamState& state, std::string_view content, events::FrameOut out) {
  using Mode = ChatStreamState::ThinkMode;
  switch (state.think_mode) {
    case Mode::Undecided: {
      state.think_buffer.append(content);
      // Leading white space already seen is not trimmed again.
      const std::string_view head =
          trim_start(std::string_view(state.think_buffer).substr(state.think_searched));
      constexpr std::string_view open = "<think>";
      if (head.empty()) {
        state.think_searched = state.think_buffer.size();
        return;
      }
      state.think_searched = state.think_buffer.size() - head.size();
      if (head.starts_with(open)) {
        state.think_mode = Mode::InsideThink;
        drain_think_buffer(state, out);
        return;
      }
      if (head.size() < open.size() && open.starts_with(head)) return;
      state.think_mode = Mode::PlainText;
      std::string taken = std::move(state.think_buffer);
      state.think_buffer.clear();
      state.think_searched = 0;
      close_reasoning(state, out);
      push_text_delta(state, taken, out);
      return;
    }
    case Mode::InsideThink:
      state.think_buffer.append(content);
      drain_think_buffer(state, out);
      return;
    case Mode::PlainText:
      close_reasoning(state, out);
      push_text_delta(state, content, out);
      return;
  }
}

// A complete think block at the start of `text`: reasoning, then the rest as text.
bool emit_think_block(ChatStreamState& state, std::string_view text, events::FrameOut out) {
  auto split = codex_chat_common::split_think_tags(text);
  if (!split) return false;
  state.think_mode = ChatStreamState::ThinkMode::PlainText;
  if (!split->first.empty()) {
    push_reasoning_delta(state, split->first, out);
    close_reasoning(state, out);
  }
  if (!split->second.empty()) {
    close_reasoning(state, out);
    push_text_delta(state, split->second, out);
  }
  return true;
}

}  // namespace

bool ChatStreamState::has_content() const {
  if (!is_blank(message_text) || !is_blank(reasoning_text) || !is_blank(think_buffer) ||
      !recorded_items.empty()) {
    return true;
  }
  return std::any_of(tool_calls.begin(), tool_calls.end(), [](const auto& entry) {
    const auto& c = entry.second;
    return c.opened || !is_blank(c.call_id) || !is_blank(c.name) || !is_blank(c.arguments) ||
           !is_blank(c.reasoning);
  });
}

json::object usage_to_responses(const ChatStreamState& state, std::string_view status, json::array output) {
  json::object response;
  response.reserve(8);
  response["id"] = state.response_id;
  response["object"] = "response";
  response["created_at"] = state.created;
  response["status"] = status;
  response["model"] = state.model;
  response["output"] = std::move(output);
  response["usage"] = state.usage ? *state.usage : tcc::map_chat_usage(nullptr);
  return response;
}

std::vector<std::string_view> sorted_output(const ChatStreamState& state) {
  std::vector<std::size_t> order(state.recorded_items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return state.recorded_items[a].first < state.recorded_items[b].first;
  });
  std::vector<std::string_view> output;
  output.reserve(order.size());
  for (const std::size_t i : order) output.emplace_back(state.recorded_texts[i]);
  return output;
}

void ensure_created(ChatStreamState& state, events::FrameOut out) {
  if (state.created_sent) return;
  state.created_sent = true;
  const json::value response = usage_to_responses(state, "in_progress", json::array());
  events::emit_created(out, response);
  events::emit_in_progress(out, response);
}

void emit_stream_error(ChatStreamState& state, std::string_view message, std::optional<std::string_view> code,
                       events::FrameOut out) {
  if (state.finished) return;
  state.finished = true;
  // Items announced but not completed stay open: the failed response lists
  // only what was completed, and nothing reads "completed" that was cut short.
  json::object error;
  error["message"] = message;
  if (code && !code->empty()) error["type"] = *code;
  auto response = usage_to_responses(state, "failed", json::array());
  response["error"] = std::move(error);
  events::emit_failed_with_output(out, response, sorted_output(state));
}

void push_text_delta(ChatStreamState& state, std::string_view text, events::FrameOut out) {
  if (!state.message_opened) {
    state.message_index = state.next_output_index++;
    state.message_id = state.response_id + "_msg";
    state.message_opened = true;
    events::open_message_item(out, *state.message_index, state.message_id);
    events::emit_content_part_added(out, *state.message_index, state.message_id);
  }
  state.message_text.append(text);
  events::emit_output_text_delta(out, *state.message_index, state.message_id, text);
}

void push_reasoning_delta(ChatStreamState& state, std::string_view text, events::FrameOut out) {
  if (!state.reasoning_opened) {
    state.reasoning_index = state.next_output_index++;
    state.reasoning_id = "rs_" + state.response_id;
    state.reasoning_opened = true;
    events::open_reasoning_item(out, *state.reasoning_index, state.reasoning_id);
    events::emit_reasoning_summary_part_added(out, *state.reasoning_index, state.reasoning_id);
  }
  state.reasoning_text.append(text);
  // Reasoning that arrives after its item was closed still reaches the later
  // tool calls through `reasoning_text`, but no delta goes out for a closed item.
  if (!state.reasoning_closed) {
    events::emit_reasoning_summary_delta(out, *state.reasoning_index, state.reasoning_id, text);
  }
}

void close_reasoning(ChatStreamState& state, events::FrameOut out) {
  if (!state.reasoning_opened || state.reasoning_closed) return;
  json::value item = reasoning_item(state);
  std::string& text = state.recorded_texts.emplace_back();
  events::emit_reasoning_summary_done(out, *state.reasoning_index, state.reasoning_id, state.reasoning_text,
                                      item, true, &text);
  state.recorded_items.emplace_back(*state.reasoning_index, json::object{{"type", "reasoning"}});
  state.reasoning_closed = true;
}

void drain_think_buffer(ChatStreamState& state, events::FrameOut out) {
  // Only the bytes added since the last search are searched for the closing
  // tag (it may straddle the boundary by its length less one).
  constexpr std::string_view close = "</think>";
  const std::size_t from =
      state.think_searched > close.size() - 1 ? state.think_searched - (close.size() - 1) : 0;
  if (state.think_buffer.find(close, from) == std::string::npos) {
    state.think_searched = state.think_buffer.size();
    return;
  }
  if (!codex_chat_common::split_think_tags(state.think_buffer)) {
    state.think_searched = state.think_buffer.size();
    return;
  }
  std::string taken = std::move(state.think_buffer);
  state.think_buffer.clear();
  state.think_searched = 0;
  emit_think_block(state, taken, out);
}

void flush_think_buffer(ChatStreamState& state, events::FrameOut out) {
  using Mode = ChatStreamState::ThinkMode;
  if (state.think_mode == Mode::PlainText) return;
  const Mode mode = state.think_mode;
  std::string taken = std::move(state.think_buffer);
  state.think_buffer.clear();
  state.think_searched = 0;
  state.think_mode = Mode::PlainText;
  if (mode == Mode::Undecided) {
    if (!taken.empty()) {
      close_reasoning(state, out);
      push_text_delta(state, taken, out);
    }
    return;
  }
  if (emit_think_block(state, taken, out)) return;
  // An unclosed block: what follows "<think>" is reasoning.
  std::string_view rest = taken;
  if (auto at = rest.find("<think>"); at != std::string_view::npos) rest.remove_prefix(at + 7);
  const auto reasoning = text::trim(rest);
  if (!reasoning.empty()) {
    push_reasoning_delta(state, reasoning, out);
    close_reasoning(state, out);
  }
}

namespace {

// The members of a chunk that the conversion reads, found in one pass over
// the chunk's members (keys are unique in a parsed object).
struct ChunkMembers {
  const json::value* id = nullptr;
  const json::value* model = nullptr;
  const json::value* created = nullptr;
  const json::value* usage = nullptr;
  const json::value* choices = nullptr;
};

ChunkMembers chunk_members(const json::object& object) {
  ChunkMembers m;
  for (const auto& member : object) {
    const std::string_view key = member.key();
    if (key == "id") {
      m.id = &member.value();
    } else if (key == "model") {
      m.model = &member.value();
    } else if (key == "created") {
      m.created = &member.value();
    } else if (key == "usage") {
      m.usage = &member.value();
    } else if (key == "choices") {
      m.choices = &member.value();
    }
  }
  return m;
}

// True when the delta has a member whose name starts with "reasoning" (the
// only members the vendor reasoning texts come from).
bool may_carry_reasoning(const json::value& delta) {
  const auto* object = delta.if_object();
  if (object == nullptr) return false;
  return std::any_of(object->begin(), object->end(),
                     [](const auto& member) { return member.key().starts_with("reasoning"); });
}

}  // namespace

void on_chat_chunk(ChatStreamState& state, const json::value& chunk, events::FrameOut out) {
  if (state.finished) return;
  const auto* object = chunk.if_object();
  const ChunkMembers members = object ? chunk_members(*object) : ChunkMembers{};
  if (object) {
    if (const auto* id = members.id;
        id && id->is_string() && std::string_view(id->get_string()) != state.last_raw_id) {
      state.last_raw_id = id->get_string();
      state.response_id = tcc::normalize_response_id(state.last_raw_id);
    }
    if (const auto* model = members.model; model && model->is_string() && !model->get_string().empty() &&
                                           std::string_view(model->get_string()) != state.model) {
      state.model = model->get_string();
    }
    if (const auto* created = members.created) {
      if (created->is_uint64()) {
        state.created = created->get_uint64();
      } else if (created->is_int64() && created->get_int64() >= 0) {
        state.created = static_cast<std::uint64_t>(created->get_int64());
      }
    }
  }
  ensure_created(state, out);
  if (object == nullptr) return;
  if (const auto* usage = members.usage; usage && !usage->is_null()) {
    state.usage = tcc::map_chat_usage(usage);
  }
  const auto* choices = members.choices;
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return;
  const auto* choice = choices->get_array().front().if_object();
  if (choice == nullptr) return;

  if (const auto* delta = choice->if_contains("delta")) {
    if (auto reasoning =
            may_carry_reasoning(*delta) ? codex_chat_common::reasoning_from_message(*delta) : std::nullopt) {
      state.content_bytes += reasoning->size();
      push_reasoning_delta(state, *reasoning, out);
      if (!is_blank(*reasoning)) {
        // Reasoning that arrives while calls are open goes to the latest of them.
        for (auto it = state.tool_calls.rbegin(); it != state.tool_calls.rend(); ++it) {
          if (it->second.done) continue;
          attach_reasoning(it->second, *reasoning);
          state.reasoning_attached = state.reasoning_text.size();
          break;
        }
      }
    }
    if (const auto* d = delta->if_object()) {
      if (auto content = string_member(*d, "content"); content && !content->empty()) {
        state.content_bytes += content->size();
        on_content(state, *content, out);
      }
      if (const auto* calls = d->if_contains("tool_calls"); calls && calls->is_array()) {
        on_tool_calls(state, calls->get_array(), out);
      }
    }
  }
  if (auto reason = string_member(*choice, "finish_reason"); reason && !reason->empty()) {
    state.finish_reason = std::string(*reason);
  }
}

void finish_stream(ChatStreamState& state, events::FrameOut out) {
  if (state.finished) return;
  ensure_created(state, out);
  flush_think_buffer(state, out);
  close_reasoning(state, out);
  if (state.message_opened && !state.message_closed) {
    std::string& text = state.recorded_texts.emplace_back();
    events::close_message_item(out, *state.message_index, state.message_id, state.message_text, &text);
    state.recorded_items.emplace_back(*state.message_index, json::object{{"type", "message"}});
    state.message_closed = true;
    // The closing frames and the recorded item hold the text now.
    std::string().swap(state.message_text);
  }
  const std::size_t calls_total = state.tool_calls.size();
  for (auto& [index, call] : state.tool_calls) {
    if (call.done) continue;
    if (is_blank(call.name)) {
      call.done = true;
      ++state.dropped_calls;
      spdlog::warn(
          "[Codex] dropped streaming tool call: model={} chat_index={} call_id_empty={} args_bytes={} "
          "finish_reason={} tools_total={}",
          state.model, index, call.call_id.empty(), call.arguments.size(),
          state.finish_reason.value_or("<none>"), calls_total);
      // Nothing more is sent for it, even when it was announced.
      continue;
    }
    if (!call.opened) {
      if (call.call_id.empty()) call.call_id = "call_" + std::to_string(index);
      open_call(state, call, out);
    }
    const std::string arguments = json_canonical::canonical_or_empty_object(call.arguments);
    auto item = tcc::tool_call_item(call.item_id, "completed", call.call_id, call.name, arguments,
                                    call.reasoning, *state.tools);
    call.done = true;
    if (is_custom(state, call.name)) {
      const std::string input = tcc::custom_tool_input(arguments);
      if (!input.empty()) events::emit_custom_tool_input_delta(out, *call.output_index, call.item_id, input);
      events::emit_custom_tool_input_done(out, *call.output_index, call.item_id, input);
    } else {
      events::emit_function_arguments_done(out, *call.output_index, call.item_id, arguments);
    }
    events::emit_output_item_done(out, *call.output_index, item, &state.recorded_texts.emplace_back());
    state.recorded_items.emplace_back(*call.output_index, std::move(item));
  }

  const std::optional<std::string_view> reason =
      state.finish_reason ? std::optional<std::string_view>(*state.finish_reason) : std::nullopt;
  const std::string_view status = tcc::finish_status(reason);
  if (status == "failed") {
    emit_stream_error(state, tcc::unexpected_finish_text(reason), "upstream_aborted", out);
    return;
  }
  if (status == "completed" && state.dropped_calls > 0) {
    const bool usable =
        std::any_of(state.recorded_items.begin(), state.recorded_items.end(), [](const auto& entry) {
          const auto* type = entry.second.as_object().if_contains("type");
          if (type == nullptr || !type->is_string()) return false;
          const std::string_view t = type->get_string();
          return t == "function_call" || t == "custom_tool_call" || t == "tool_search_call";
        });
    if (!usable) {
      emit_stream_error(state, core::nameless_tool_calls_text(language(), state.dropped_calls),
                        "upstream_tool_call_dropped", out);
      return;
    }
  }
  // The final output repeats the items' texts as their frames carried them,
  // ordered by output index.
  const std::vector<std::string_view> output = sorted_output(state);
  auto response = usage_to_responses(state, status, json::array());
  if (auto incomplete = tcc::incomplete_reason(reason)) {
    response["incomplete_details"] = json::object{{"reason", *incomplete}};
  }
  events::emit_completed_with_output(out, response, output);
  state.finished = true;
}

// ---- the byte-level adapter -------------------------------------------------------------

ChatStreamConverter::ChatStreamConverter(const tcc::ChatToolTable& tools) : state_(tools) {}

void ChatStreamConverter::feed(std::string_view bytes, std::string& out) {
  if (ended_) return;
  // The events are converted straight from the received bytes; only an unfinished one is kept.
  auto on_event = [this, &out](std::string_view block) {
    if (!ended_ && !done_seen_) handle_block(block, out);
  };
  events_.feed(bytes, on_event);
  if (done_seen_) {
    events_.clear();
    end(out);
    return;
  }
  if (!ended_ && events_.open_event().size() > kMaxPendingText) {
    ended_ = true;
    events_.clear();
    emit_stream_error(
        state_,
        core::format_localized_pair(
            language(),
            fmt::format("the upstream sent more than {} bytes without ending an SSE event", kMaxPendingText)),
        "stream_error", frames(out));
  }
}

bool ChatStreamConverter::handle_block(std::string_view block, std::string& out) {
  if (text::trim(block).empty()) return true;
  std::string_view event_name;
  std::string_view first_data;
  std::size_t data_lines = 0;
  sse::Lines lines(block);
  for (std::string_view line; lines.next(line);) {
    if (auto name = sse::strip_field_prefix(line, "event")) {
      event_name = text::trim(*name);
    } else if (auto data = sse::strip_field_prefix(line, "data")) {
      if (data_lines == 0) {
        first_data = *data;
      } else {
        if (data_lines == 1) joined_data_.assign(first_data);
        joined_data_.push_back('\n');
        joined_data_.append(*data);
      }
      ++data_lines;
    }
  }
  if (data_lines == 0) return true;
  const std::string_view payload = data_lines == 1 ? first_data : std::string_view(joined_data_);
  if (text::trim(payload) == "[DONE]") {
    done_seen_ = true;
    return false;
  }
  handle_payload(event_name, payload, out);
  return !ended_;
}

void ChatStreamConverter::handle_payload(std::string_view event_name, std::string_view payload,
                                         std::string& out) {
  // A fresh arena per event: its blocks never grow with the number of events.
  json::monotonic_resource arena(arena_buffer_, sizeof arena_buffer_);
  boost::system::error_code ec;
  std::optional<json::value> chunk;
  auto parse = [&](std::string_view text) {
    ec.clear();
    parser_.reset(json::storage_ptr(&arena));
    parser_.write(text, ec);
    if (!ec) chunk.emplace(parser_.release());
  };
  parse(payload);
  std::string repaired;
  if (ec && !text::is_valid_utf8(payload)) {
    // Invalid bytes become U+FFFD, as in the text of any other event stream.
    repaired = text::lossy_utf8(payload);
    parse(repaired);
    if (!ec) payload = repaired;
  }
  if (ec && surrogate_halves::has_unicode_escape(repaired.empty() ? payload : std::string_view(repaired))) {
    // A character whose two UTF-16 halves the upstream sent in two events.
    std::size_t replaced = 0;
    std::string mended = surrogate_halves::mend(repaired.empty() ? payload : std::string_view(repaired),
                                                surrogate_carry_, replaced);
    parse(mended);
    if (replaced > 0) {
      spdlog::warn(
          "[Codex/Chat] replaced {} lone UTF-16 surrogate escape(s) of an upstream chunk with U+FFFD",
          replaced);
    }
    repaired = std::move(mended);
  } else if (!ec && surrogate_carry_.high) {
    surrogate_carry_.high.reset();
    spdlog::warn(
        "[Codex/Chat] a lone UTF-16 surrogate escape at the end of an upstream chunk found no second half");
  }
  if (json_read::too_deep(ec)) {
    // A chunk that nests past the limit is JSON the proxy cannot read, not noise: what it
    // carried (a tool call, the usage) would be lost without a word, so the reply fails.
    spdlog::warn("[Codex/Chat] an upstream chunk nests too deep to read ({} bytes); failing the reply",
                 payload.size());
    parser_.reset();
    ended_ = true;
    too_deep_ = true;
    emit_stream_error(state_, core::format_localized_pair(language(), usage::kTooDeepReplyText),
                      "stream_error", frames(out));
    return;
  }
  if (ec) {
    spdlog::warn("[Codex/Chat] skipping an unparsable SSE chunk from upstream ({} bytes): {}", payload.size(),
                 ec.message());
    notices::push_notice("chat_chunk_unparsable", std::nullopt,
                         state_.model.empty() ? std::nullopt : std::optional<std::string>(state_.model),
                         notices::NoticeSeverity::Warning, ec.message());
    parser_.reset();
    return;
  }
  if (auto error = codex_chat_common::map_error_body(event_name, *chunk)) {
    ended_ = true;
    emit_stream_error(state_, error->message, error->code, frames(out));
  } else {
    on_chat_chunk(state_, *chunk, frames(out));
    if (!state_.finished && state_.content_bytes > converted_reply_limit::kMaxContentBytes) {
      ended_ = true;
      too_large_ = true;
      emit_stream_error(state_, converted_reply_limit::too_large_text(), converted_reply_limit::kTooLargeCode,
                        frames(out));
    }
  }
  // Nothing of the chunk outlives this call.
  chunk.reset();
  parser_.reset();
}

void ChatStreamConverter::end(std::string& out) {
  if (ended_) return;
  ended_ = true;
  if (!state_.finished && !state_.finish_reason) {
    if (state_.has_content()) {
      state_.finish_reason = "length";
    } else {
      emit_stream_error(state_, k_truncated[language()], "stream_truncated", frames(out));
      return;
    }
  }
  finish_stream(state_, frames(out));
}

void ChatStreamConverter::fail(std::string_view error_text, std::string& out) {
  if (ended_) return;
  ended_ = true;
  emit_stream_error(state_, core::format_localized_pair(language(), error_text), "stream_error", frames(out));
}

void ChatStreamConverter::fail_internal(std::string_view message, std::string& out) {
  ended_ = true;
  if (state_.finished) return;
  emit_stream_error(state_, message, "stream_error", frames(out));
}

}  // namespace larkspan::proxy::chat::stream
