// The search bridge's Responses request: the search request's commands turned into
// numbered plain-language operations, the conversation context, the bridge instructions and
// the streamed request body with the built-in web_search tool. Pure; used by run_bridge.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::tool_servers::alpha_search_bridge {

/// The instructions every bridge request carries.
extern const std::string_view kBridgeInstructions;

/// The URL a reference stands for (none when it does not resolve).
using RefResolver = std::function<std::optional<std::string>(std::string_view ref_id)>;

/// One text per operation of `commands`, in the fixed order (searches, image searches, open,
/// find, click, screenshot, finance, weather, sports, time, then the response length).
std::vector<std::string> operation_texts(const boost::json::value* commands, const RefResolver& resolve);

/// The context of the request's `input` messages, none when there is none (cut to its last
/// 4,000 characters behind "…").
std::optional<std::string> conversation_context(const boost::json::value* input);

/// The user text of the bridge request for turn `turn`.
std::string request_text(const std::optional<std::string>& context, std::uint64_t turn,
                         const std::vector<std::string>& operations);

/// The members of the web_search tool taken from the request's `settings`.
boost::json::object web_search_tool(const boost::json::value* settings);

/// The streamed Responses request of the bridge.
boost::json::object bridge_request_body(std::string_view model, std::string_view text,
                                        const boost::json::value* settings);

}  // namespace larkspan::tool_servers::alpha_search_bridge
