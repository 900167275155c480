// A Responses request's tools as upstream function tools: builds the request's
// ChatToolTable (what each function stands for), reports hosted tools that no
// function can carry, and names namespaced calls. Used by the Chat and
// Anthropic request conversions and the Responses endpoint's reply handling.
// Never fails; dropped tools are logged and raised as proxy notices.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/convert/tool_call_items.hpp"

namespace larkspan::proxy::convert {

/// The table of a whole Responses request (its "tools" and the tools carried in
/// its "input"); reports every hosted tool left out.
ChatToolTable drop_hosted_tools(const boost::json::value& request);
/// The same table, with its reports, for a request the caller gives up: the
/// definitions of its "tools" are moved into the table instead of copied
/// (those entries keep only what the table does not take). The definitions are kept in
/// `storage` (none: the default storage); in the request's own storage they move uncopied.
ChatToolTable take_tool_table(boost::json::value& request, boost::json::storage_ptr storage = {});
/// The same table without the reports (for a reply converter's copy of a table
/// the request conversion has built and reported already).
ChatToolTable build_tool_table(const boost::json::value& request);
/// Adds one entry of a "tools" array.
void tools_to_chat(ChatToolTable& table, const boost::json::value& entry);
void custom_tool_to_function(ChatToolTable& table, const boost::json::object& entry);
void function_tool_to_chat(ChatToolTable& table, const boost::json::object& entry,
                           std::optional<std::string_view> namespace_);
void namespace_tool_to_chat(ChatToolTable& table, const boost::json::object& entry);
/// Adds the tools that "additional_tools" and "tool_search_output" items carry.
void collect_additional_tools(const boost::json::value& value, ChatToolTable& table);

/// The upstream function name of a Responses call (registered alias, else the joined name).
std::string chat_name_for_call(const ChatToolTable& table, std::string_view name,
                               std::optional<std::string_view> namespace_);
/// "namespace__name", shortened with a hash suffix to at most 64 bytes.
std::string namespaced_tool_name(std::string_view namespace_, std::string_view name);
/// The trimmed, non-empty tool name of an entry.
std::optional<std::string> tool_name(const boost::json::object& entry);
/// A parameters object with "type" "object".
boost::json::object normalize_parameters(const boost::json::value* value);

/// Logs and raises the notice for a hosted-tool history item that a dialect
/// cannot carry (`label`: "Codex/Chat", "Codex/Anthropic", ...).
void report_dropped_typed_item(std::string_view label, std::string_view type,
                               const boost::json::object& item);

}  // namespace larkspan::proxy::convert
