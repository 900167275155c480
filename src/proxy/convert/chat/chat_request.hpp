// Responses requests to Chat Completions requests: the top-level key mapping,
// the "messages" list built from instructions and input items (tool calls
// gathered into assistant messages, tool outputs as tool messages, media of
// tool outputs moved into a following user message), reasoning parameters in
// the vendor's style, tool choice, structured output and streaming usage.
// Called once per attempt by the upstream attempt's Chat conversion boundary.
// Reads the request only; never fails except where an item conversion does.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/convert/tool_call_items.hpp"
#include "proxy/core/proxy_error.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::convert {

/// The conversion state of one request's input.
struct ChatInputState {
  boost::json::array messages;
  boost::json::array pending_tool_calls;
  boost::json::array pending_media;
  std::optional<std::string> pending_reasoning;
  std::optional<std::size_t> open_assistant;
  const ChatToolTable* tools = nullptr;
};

/// Folds one Responses input item into the state.
void input_items_to_messages(ChatInputState& state, const boost::json::value& item);
/// The finishing step: pending media, pending calls, leftover reasoning.
void finish_input(ChatInputState& state);
/// Chat content for a Responses content value.
boost::json::value content_part_to_chat(const boost::json::value& content);
/// "assistant", "tool", "system" ("system" and "developer") or "user".
std::string_view chat_role(std::string_view role);
/// Reasoning text of a Responses reasoning item.
std::optional<std::string> reasoning_item_text(const boost::json::object& item);

/// The Chat request for a Responses request.
ProxyResult<boost::json::object> responses_to_chat_request(
    const boost::json::value& request, const std::optional<app_config::CodexChatReasoningConfig>& style,
    bool json_schema_supported);
/// The same, handing the request's tool table to the caller for the reply conversion.
ProxyResult<boost::json::object> responses_to_chat_request(
    const boost::json::value& request, const std::optional<app_config::CodexChatReasoningConfig>& style,
    bool json_schema_supported, ChatToolTable& tools);
/// The same for a request the caller gives up: its tool definitions move into the body, which
/// is built in the request's storage, and the table keeps none of them (the Chat reply
/// converters read only what each name stands for).
ProxyResult<boost::json::object> take_chat_request(
    boost::json::value& request, const std::optional<app_config::CodexChatReasoningConfig>& style,
    bool json_schema_supported, ChatToolTable& tools);

}  // namespace larkspan::proxy::convert
