// Body rules of an upstream attempt that do not depend on the dialect
// converters: the provider's body overrides (never
// the top-level "stream"), the Claude Code identity block, the Anthropic output
// limit and the streaming decision. Never logs a body.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

#include "net/http_client/http_client.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::upstream {

inline constexpr std::string_view kClaudeCodeIdentity =
    "You are Claude Code, Anthropic's official CLI for Claude.";

/// Merges the override object into the body; a non-object is ignored with a warning.
bool apply_body_override_object(boost::json::value& body, const boost::json::value* override_value);
/// The recursive merge; "stream" is protected at the top level.
bool apply_body_overrides(boost::json::value& target, const boost::json::value& override_value,
                          bool top_level);

/// Puts the Claude Code identity block first in "system" (idempotent).
void claude_code_system_prompt(boost::json::value& anthropic_body);

/// The "max_output_tokens" rule of the Anthropic dialect.
void apply_anthropic_output_limit(boost::json::value& body, const app_config::ProviderMeta* meta,
                                  std::optional<std::uint64_t> compaction_limit);

/// The body's "stream" is true, the path holds "streamGenerateContent" or "alt=sse", or
/// the client's accept header is visible text that names "text/event-stream".
bool is_streaming_request(std::string_view endpoint_path, const boost::json::value& body,
                          const ::larkspan::http_client::Headers& client_headers);
/// The same with the body's "stream" flag given (true only when it is the boolean true).
bool is_streaming_request(std::string_view endpoint_path, bool body_stream,
                          const ::larkspan::http_client::Headers& client_headers);

/// JSON equality that tells an integer from a floating-point number.
bool json_equal(const boost::json::value& a, const boost::json::value& b);

}  // namespace larkspan::proxy::upstream
