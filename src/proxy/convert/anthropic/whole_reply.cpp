/*
 * Converts a complete Anthropic message by walking its content blocks in order. Text collects in a
 * pending list that flush_message_parts turns into one message item before a tool call or thinking
 * block, and once more at the end, so the output keeps the upstream order. Error envelopes and bad
 * tool inputs end the conversion with an error instead of a partial reply.
 */
#include "proxy/convert/anthropic/whole_reply.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "proxy/convert/anthropic/reply_mappings.hpp"
#include "proxy/convert/anthropic/tool_uses.hpp"
#include "proxy/convert/json_members.hpp"
#include "proxy/core/json_canonical.hpp"

namespace larkspan::proxy::anthropic {

namespace json = boost::json;

namespace {

using json_members::string_at;

// Without an `error` member the message itself is searched for the details; `whole` is a copy that
// must live as long as `error` points to it. An error of type "overloaded_error" with the message
// "Busy" gives "Anthropic upstream overloaded_error: Busy".
ProxyError envelope_error(const json::object& message) {
  const json::value* error = message.if_contains("error");
  const json::value whole(message);
  if (!error) error = &whole;
  std::string text = "Anthropic upstream returned an error envelope";
  std::string kind = "error";
  if (const auto* o = error->if_object()) {
    if (const auto* m = string_at(*o, "message")) text = std::string(*m);
    if (const auto* t = string_at(*o, "type")) kind = std::string(*t);
  } else if (const auto* s = error->if_string()) {
    text = std::string(*s);
  }
  return ProxyError::transform_error(fmt::format("Anthropic upstream {}: {}", kind, text));
}

}  // namespace

// The id takes the item's position in `output`: text, text, tool call, text gives a message ending
// in "_msg_0" with two parts, the call, then "_msg_2". Nothing pending adds no item, so no empty
// message appears.
void flush_message_parts(std::string_view response_id, json::array& output, json::array& pending_parts) {
  if (pending_parts.empty()) return;
  json::object message;
  message["id"] = fmt::format("{}_msg_{}", response_id, output.size());
  message["type"] = "message";
  message["status"] = "completed";
  message["role"] = "assistant";
  message["content"] = std::move(pending_parts);
  output.push_back(std::move(message));
  pending_parts = json::array{};
}

ProxyResult<json::object> anthropic_response_to_responses(json::value message_value,
                                                          const convert::ChatToolTable& tools) {
  const auto* message = message_value.if_object();
  // A body that is not an object still yields a completed response with no output, not an error.
  if (!message) {
    return response_object(kFallbackResponseId, "completed", "", json::array{}, map_anthropic_usage(nullptr),
                           std::nullopt);
  }
  if (const auto* t = string_at(*message, "type"); (t && *t == "error") || message->contains("error"))
    return error::fail(envelope_error(*message));

  const auto* id = string_at(*message, "id");
  const std::string response_id =
      id && !id->empty() ? response_id_from(*id) : std::string(kFallbackResponseId);
  const auto* model = string_at(*message, "model");

  json::array output;
  json::array pending;
  if (const auto* content = message->if_contains("content"); content && content->is_array()) {
    for (const auto& element : content->get_array()) {
      const auto* block = element.if_object();
      const auto* type = block ? string_at(*block, "type") : nullptr;
      // Blocks without a type, and types not handled below, are skipped without a flush, so text
      // on both sides of one ends up in the same message.
      if (!type) continue;
      if (*type == "text") {
        if (const auto* text = string_at(*block, "text"))
          pending.push_back(
              json::object{{"type", "output_text"}, {"text", *text}, {"annotations", json::array{}}});
      } else if (*type == "tool_use") {
        flush_message_parts(response_id, output, pending);
        const auto* use_id = string_at(*block, "id");
        const auto* name_value = string_at(*block, "name");
        const std::string_view name = name_value ? std::string_view(*name_value) : std::string_view{};
        const std::string call_id =
            tool_call_id(tools, name, use_id ? std::string_view(*use_id) : std::string_view{});
        // A missing `input` stays null, which fails the whole reply for an enveloped tool, as
        // unwrapping needs an object.
        json::value input = nullptr;
        if (const auto* i = block->if_contains("input")) input = *i;
        auto unwrapped = tool_schema::unwrap_arguments_envelope(tools, name, std::move(input));
        if (!unwrapped) return std::unexpected(std::move(unwrapped.error()));
        // The envelope has to be off by now, so that this step sees the tool's own arguments.
        json::value cleaned = chat::stream::drop_empty_read_pages(name, *unwrapped);
        const std::string item_id = convert::tool_call_item_id(call_id, name, tools);
        json::value item = convert::tool_call_item(item_id, "completed", call_id, name,
                                                   json_canonical::write_canonical(cleaned), "", tools);
        output.push_back(std::move(item));
      } else if (*type == "thinking" || *type == "redacted_thinking") {
        // The flush happens even if the block then gives no reasoning item, so the text before and
        // after it forms two messages.
        flush_message_parts(response_id, output, pending);
        if (auto item =
                reasoning_item_from_block(fmt::format("rs_{}_{}", response_id, output.size()), element))
          output.push_back(std::move(*item));
      }
    }
  }
  flush_message_parts(response_id, output, pending);

  // `stop` and `model` are views into `message_value`, which lives until the response has been
  // built.
  std::optional<std::string_view> stop;
  if (const auto* s = string_at(*message, "stop_reason")) stop = *s;
  auto [status, reason] = map_stop_reason(stop);
  return response_object(response_id, status, model ? std::string_view(*model) : std::string_view{},
                         std::move(output), map_anthropic_usage(message->if_contains("usage")), reason);
}

}  // namespace larkspan::proxy::anthropic
