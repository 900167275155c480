// xAI on the Responses road: cleans an outgoing Responses request so that an
// xAI provider takes it (model, unsupported fields and tools, object schemas
// for functions, agent messages as user messages), and repairs the function
// calls of its replies (integral argument numbers). Called by the upstream
// attempt and the Responses endpoint's reply handling. Never fails; never logs
// request or reply contents.
#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/convert/responses_namespace.hpp"

namespace larkspan::proxy::responses_xai {

inline constexpr std::array<std::string_view, 10> kXaiSupportedToolTypes = {"function",
                                                                            "web_search",
                                                                            "x_search",
                                                                            "image_generation",
                                                                            "collections_search",
                                                                            "file_search",
                                                                            "code_execution",
                                                                            "code_interpreter",
                                                                            "mcp",
                                                                            "shell"};

/// {"type":"object","properties":{},"additionalProperties":true}
boost::json::object permissive_object_schema();

/// Rewrites the body in place: the target model (routed or configured) for
/// models the provider does not know, fields, tools and tool choice xAI refuses,
/// object schemas for function tools, agent messages as user messages.
void sanitize_request(boost::json::value& body, std::string_view provider_id,
                      const std::optional<std::string>& target_model,
                      const boost::json::value& provider_settings);

std::string tool_identity_key(const boost::json::value& tool);
std::string tool_function_name(const boost::json::value& tool);
bool is_additional_tools_item(const boost::json::value& item);
bool is_automation_update_tool(std::string_view name);
bool is_supported_tool(const boost::json::value& tool);
bool has_function_tool_named(const boost::json::array& tools, std::string_view name);
bool strip_external_web_access(boost::json::value& value);
boost::json::object input_text_part(std::string_view text);
/// The user message that stands for one agent message.
boost::json::object rewrite_agent_message(const boost::json::object& agent_message);
bool rewrite_agent_messages(boost::json::value& value);

/// Writes an object schema into a function tool's parameters when the one it
/// has (`schema`, a copy; none when absent) is not one; true when it wrote.
bool normalize_function_schema(boost::json::object& tool, const std::optional<boost::json::value>& schema);

/// Finite floating-point numbers without a fraction become integers; true when any changed.
bool integralize_numbers(boost::json::value& value);
/// Repairs the "arguments" of function calls and "done" argument events anywhere in the value.
bool fix_function_args_event(boost::json::value& value);

/// One SSE event (without its blank line) in, the bytes to send on out: the
/// event as it came unless a call in it was restored or repaired.
std::string rewrite_sse_event(std::string_view event_text, const responses_namespace::NamespaceMap& map);

}  // namespace larkspan::proxy::responses_xai
