// Tool calls of Anthropic replies against the request's tool table: whether a
// tool was declared with the arguments envelope, the call id Codex sees, and
// the envelope taken off a call's input. Used by both reply converters. Pure.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "proxy/convert/tool_call_items.hpp"
#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::anthropic {

/// True when a kept tool of that exact name has parameters that start with a
/// combinator or a reference (it was declared inside the envelope).
bool uses_arguments_envelope(const convert::ChatToolTable& tools, std::string_view name);

/// "call_lk_ae1_" + base64url of the upstream id for an enveloped tool, else the id.
std::string tool_call_id(const convert::ChatToolTable& tools, std::string_view name,
                         std::string_view upstream_id);

namespace tool_schema {
/// The input without the envelope (unchanged for a tool without one).
ProxyResult<boost::json::value> unwrap_arguments_envelope(const convert::ChatToolTable& tools,
                                                          std::string_view name, boost::json::value input);
}  // namespace tool_schema

}  // namespace larkspan::proxy::anthropic
