/*
 * Rebuilds one whole Anthropic message from the events of a streamed reply. Each event updates the
 * accumulators: message_start gives the base message, block events fill content blocks by index,
 * and message_delta brings the stop reason and output count. Tool input arrives as JSON fragments,
 * gathered per index and parsed when the block stops. After the last event the pieces are checked
 * and put together. Unreadable events are skipped, but an upstream error event, a missing
 * message_start or a lost tool call fails the aggregation.
 */
#include "proxy/convert/anthropic/sse_aggregation.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "proxy/convert/json_members.hpp"
#include "proxy/core/notices.hpp"
#include "proxy/core/sse.hpp"

namespace larkspan::proxy::anthropic {

namespace json = boost::json;

namespace {

// Without a usable index the caller skips the event, since there is no block to apply it to.
std::optional<std::uint64_t> index_of(const json::object& data) {
  const auto* v = data.if_contains("index");
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

using json_members::string_at;

/// The "data" lines of one event joined by line feeds.
std::string event_data(std::string_view event_text) {
  std::string data;
  bool first = true;
  sse::Lines lines(event_text);
  for (std::string_view line; lines.next(line);) {
    if (auto rest = sse::strip_field_prefix(line, "data")) {
      // A flag and not a test for empty data, because an empty first "data" line still counts: it
      // must be followed by a line feed when another one comes.
      if (!first) data += '\n';
      data += *rest;
      first = false;
    }
  }
  return data;
}

ProxyError conversion_error(std::string text) { return ProxyError::transform_error(std::move(text)); }

void block_start(const json::object& data, std::uint64_t index, SseAccumulators& acc) {
  json::value block;
  const auto* content_block = data.if_contains("content_block");
  if (content_block && content_block->is_object()) {
    block = *content_block;
  } else {
    if (content_block) {
      spdlog::warn(
          "Anthropic upstream sent a non-object content_block at index {}; recovering it as a text block",
          index);
      std::optional<std::string> model;
      if (acc.message)
        if (const auto* m = string_at(*acc.message, "model")) model = std::string(*m);
      notices::push_notice("anthropic_block_malformed", std::nullopt, std::move(model),
                           notices::NoticeSeverity::Warning, fmt::format("content_block index {}", index));
      // Remembered because treating the block as text is harmless only if no tool input follows;
      // aggregate_anthropic_sse checks that at the end.
      acc.malformed_indexes.insert(index);
    }
    // A missing content_block also becomes a text block, but without the warning or the mark.
    block = json::object{{"type", "text"}};
  }
  acc.blocks[index] = std::move(block);
  // Unlike the assignment above, try_emplace keeps fragments already gathered for this index.
  acc.tool_json.try_emplace(index);
}

void block_delta(const json::object& data, std::uint64_t index, SseAccumulators& acc) {
  const auto* dv = data.if_contains("delta");
  const auto* delta = dv ? dv->if_object() : nullptr;
  if (!delta) return;
  const auto* type = string_at(*delta, "type");
  if (!type) return;
  // Looking up the slot creates it, so this is called after the delta's member has proved to be a
  // string; a malformed delta adds no block.
  auto block_at = [&]() -> json::object& {
    auto& slot = acc.blocks[index];
    if (!slot.is_object()) slot = json::object{};
    return slot.get_object();
  };
  if (*type == "text_delta") {
    if (const auto* t = string_at(*delta, "text")) append_text_field(block_at(), "text", *t);
  } else if (*type == "thinking_delta") {
    if (const auto* t = string_at(*delta, "thinking")) append_text_field(block_at(), "thinking", *t);
  } else if (*type == "signature_delta") {
    // The signature is assigned, not appended, so a later one replaces the earlier.
    if (const auto* s = string_at(*delta, "signature")) block_at()["signature"] = *s;
  } else if (*type == "input_json_delta") {
    // A fragment is seldom valid JSON by itself, so the text is only collected here: `{"a":` and
    // `1}` can be parsed once joined.
    if (const auto* p = string_at(*delta, "partial_json")) acc.tool_json[index] += *p;
  }
}

}  // namespace

void append_text_field(json::object& object, std::string_view member, std::string_view text) {
  // operator[] inserts a null for a missing member, so the first fragment creates the string and
  // later ones extend it: "Hel" then "lo" gives "Hello".
  auto& slot = object[member];
  if (slot.is_string()) {
    slot.get_string().append(text);
  } else {
    slot = json::string(text);
  }
}

// Broken JSON becomes {}, so a tool block still gets an object as input. Valid JSON of another
// kind is returned as it is.
json::value parsed_or_empty_object(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json_read::parse(text, ec);
  if (ec) return json::object{};
  return v;
}

// Success also covers events that were ignored: blank data, [DONE], unparsable JSON or an unknown
// type. An `error` event is what makes this fail.
ProxyResult<void> aggregate_sse_event(std::string_view event_text, SseAccumulators& acc) {
  const std::string data_text = event_data(event_text);
  if (text::trim(data_text).empty() || text::trim(data_text) == "[DONE]") return {};
  boost::system::error_code ec;
  json::value data_value = json_read::parse(data_text, ec);
  if (ec) return {};
  const auto* data = data_value.if_object();
  if (!data) return {};
  const auto* type = string_at(*data, "type");
  if (!type) return {};

  if (*type == "message_start") {
    if (const auto* m = data->if_contains("message"); m && m->is_object()) acc.message = m->get_object();
  } else if (*type == "message_delta") {
    if (const auto* d = data->if_contains("delta"); d && d->is_object())
      if (const auto* s = string_at(d->get_object(), "stop_reason")) acc.stop_reason = std::string(*s);
    if (const auto* u = data->if_contains("usage"); u && u->is_object())
      if (const auto* o = u->get_object().if_contains("output_tokens")) {
        // The count in message_delta is cumulative, so a later one replaces the earlier and
        // nothing is summed.
        if (o->is_uint64()) acc.output_tokens = o->get_uint64();
        if (o->is_int64() && o->get_int64() >= 0)
          acc.output_tokens = static_cast<std::uint64_t>(o->get_int64());
      }
  } else if (*type == "content_block_start") {
    if (auto index = index_of(*data)) block_start(*data, *index, acc);
  } else if (*type == "content_block_delta") {
    if (auto index = index_of(*data)) block_delta(*data, *index, acc);
  } else if (*type == "content_block_stop") {
    if (auto index = index_of(*data)) {
      auto it = acc.tool_json.find(*index);
      // With no fragments the input given by the block's start event stays in place.
      if (it != acc.tool_json.end() && !text::trim(it->second).empty()) {
        json::value input = parsed_or_empty_object(it->second);
        if (auto block = acc.blocks.find(*index); block != acc.blocks.end() && block->second.is_object())
          block->second.get_object()["input"] = std::move(input);
      }
    }
  } else if (*type == "message_stop") {
    acc.message_stop_seen = true;
  } else if (*type == "error") {
    std::string message = "upstream anthropic SSE error";
    if (const auto* e = data->if_contains("error"); e && e->is_object())
      if (const auto* m = string_at(e->get_object(), "message")) message = std::string(*m);
    return error::fail(conversion_error("anthropic SSE error event: " + message));
  }
  return {};
}

ProxyResult<json::object> aggregate_anthropic_sse(std::string_view body) {
  SseAccumulators acc;
  auto [events, remainder] = sse::split_events(body);
  for (auto event : events)
    if (auto r = aggregate_sse_event(event, acc); !r) return std::unexpected(std::move(r.error()));
  // A body that does not end in a blank line leaves its last event in the remainder, and that may
  // be the message_stop.
  if (!text::trim(remainder).empty())
    if (auto r = aggregate_sse_event(remainder, acc); !r) return std::unexpected(std::move(r.error()));

  // Tool fragments for a block recovered as text mean its start event held a tool call whose name
  // and id are gone, so failing is better than passing on a message without the call.
  for (auto index : acc.malformed_indexes) {
    auto it = acc.tool_json.find(index);
    if (it != acc.tool_json.end() && !text::trim(it->second).empty())
      return error::fail(
          conversion_error(fmt::format("anthropic upstream sent a malformed tool_use block at index {}; the "
                                       "tool call could not be recovered",
                                       index)));
  }
  if (!acc.message)
    return error::fail(conversion_error("anthropic SSE aggregation: missing message_start event"));
  // A stream that broke off with some content is reported as cut short: "max_tokens" is the reason
  // map_stop_reason turns into an incomplete response. Without blocks there is nothing to save.
  if (!acc.stop_reason && !acc.message_stop_seen) {
    if (acc.blocks.empty())
      return error::fail(conversion_error("anthropic SSE aggregation: stream ended before message_stop"));
    acc.stop_reason = "max_tokens";
  }
  json::object message = std::move(*acc.message);
  json::array content;
  content.reserve(acc.blocks.size());
  // Gaps in the indexes close up: blocks 0 and 2 become content elements 0 and 1.
  for (auto& [index, block] : acc.blocks) content.push_back(std::move(block));
  message["content"] = std::move(content);
  if (acc.stop_reason) message["stop_reason"] = *acc.stop_reason;
  // The usage object comes from message_start, whose output count is an early one, so the last
  // count from message_delta overwrites it while the input counts stay.
  if (acc.output_tokens)
    if (auto* usage = message.if_contains("usage"); usage && usage->is_object())
      usage->get_object()["output_tokens"] = *acc.output_tokens;
  return message;
}

}  // namespace larkspan::proxy::anthropic
