// Anthropic tool definitions from the Chat-form tools the shared tool
// preparation keeps, and the arguments envelope: a parameters schema that
// starts with a combinator or a reference is declared as the one property
// `arguments` of an object schema, and the reply side takes it out again.
// Called by the request conversion and the reply converters. Pure functions;
// they log only the envelope warnings and never fail except where stated.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::anthropic {

/// One prepared Chat function tool to an Anthropic tool, in the tool's storage (its schema
/// moves over); none without a usable name.
std::optional<boost::json::object> anthropic_tool_from_chat(boost::json::value tool);

namespace tool_schema {

/// True when the schema's top level holds a key Anthropic cannot take as the
/// root of a tool's input schema (oneOf, anyOf, allOf, $ref, $dynamicRef, $recursiveRef).
bool needs_arguments_envelope(const boost::json::value& parameters);

/// Rewrites, in place, the references of a schema moved under
/// `properties.arguments` so that those pointing at the old root point at the
/// new place. `base_id` is the old top-level `$id`; `root_scope` is true on the first call.
void clean_schema(boost::json::value& schema, std::optional<std::string_view> base_id, bool root_scope);

/// The model's `input` for a tool declared with the envelope, without the
/// envelope. `enveloped` says whether the tool was declared so.
ProxyResult<boost::json::value> unwrap_arguments_envelope(bool enveloped, std::string_view name,
                                                          boost::json::value input);

}  // namespace tool_schema
}  // namespace larkspan::proxy::anthropic
