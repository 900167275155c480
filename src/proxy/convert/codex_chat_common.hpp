// Small JSON helpers every Chat Completions conversion shares: reading an
// upstream error, extracting reasoning text from the vendors' many shapes,
// splitting a leading <think> block, and the Responses function-call item.
// Used by the Chat and Anthropic converters, the history store and compaction.
// Pure functions over JSON values and text; no state, no logging.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace larkspan::proxy::codex_chat_common {

/// An error read out of an upstream body or SSE event.
struct ChatErrorInfo {
  std::string message;
  std::optional<std::string> code;
};

/// Blank: empty after trimming Unicode white space.
bool is_blank(std::string_view text);
/// Null, a blank string, an empty array or an empty object.
bool is_blank_value(const boost::json::value& value);

/// A non-blank "type", else a non-zero number or non-blank string "code".
std::optional<std::string> error_code_of(const boost::json::value& value);
/// A non-blank string; an object's "message"/"detail"; else the localized
/// "upstream error: " prefix and the code; else none.
std::optional<std::string> error_message_of(const boost::json::value& value);
/// The error an upstream body carries: its "error" member, or the whole body
/// when the SSE event is named "error" (ASCII case-insensitive); else none.
std::optional<ChatErrorInfo> map_error_body(std::string_view event_name, const boost::json::value& body);

/// Reasoning text of a Chat message or stream delta ("reasoning_content",
/// "reasoning", "reasoning_details" in that order of preference).
std::optional<std::string> reasoning_from_message(const boost::json::value& message);
/// Text of one "reasoning_details" element.
std::optional<std::string> reasoning_detail_text(const boost::json::value& detail);

/// A leading "<think>...</think>" block: (trimmed reasoning, rest without the
/// line breaks, tabs and spaces that follow the block); none when absent or unclosed.
std::optional<std::pair<std::string, std::string>> split_think_tags(std::string_view text);

/// Appends trimmed reasoning to a Chat message's "reasoning_content" (blank text: nothing).
void append_reasoning_content(boost::json::object& message, std::string_view text);
/// Sets "reasoning_content" to the trimmed text when present and not blank.
void set_reasoning_content(boost::json::value& item, std::optional<std::string_view> text);

/// {"id","type":"function_call","status","call_id","name","arguments"} plus
/// "reasoning_content" when the reasoning is not blank.
boost::json::value function_call_item(std::string_view id, std::string_view status, std::string_view call_id,
                                      std::string_view name, std::string_view arguments,
                                      std::optional<std::string_view> reasoning);

/// A call's id: "call_id" when the object has one, else "id"; a non-blank string, trimmed.
std::optional<std::string> call_id_of(const boost::json::value& item);

}  // namespace larkspan::proxy::codex_chat_common
