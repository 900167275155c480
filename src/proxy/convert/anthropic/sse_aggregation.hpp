// Folds an Anthropic event stream that arrived where a whole reply was
// expected back into the one Messages object a whole reply would have carried.
// Called by the Anthropic reply handling with a complete body. Strict where the
// result could mislead Codex (no message, cut before any content, an upstream
// error, an unrecoverable tool call), lenient elsewhere. Raises only the
// malformed-block notice; keeps no state.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::anthropic {

/// What the folding has gathered so far.
struct SseAccumulators {
  std::optional<boost::json::object> message;
  std::map<std::uint64_t, boost::json::value> blocks;
  std::map<std::uint64_t, std::string> tool_json;
  std::optional<std::string> stop_reason;
  std::optional<std::uint64_t> output_tokens;
  bool message_stop_seen = false;
  std::set<std::uint64_t> malformed_indexes;
};

/// The Messages object of a whole event-stream body.
ProxyResult<boost::json::object> aggregate_anthropic_sse(std::string_view body);
/// Folds one event (the text between two blank lines).
ProxyResult<void> aggregate_sse_event(std::string_view event_text, SseAccumulators& accumulators);

/// Sets the member to its current string value (missing or not a string: empty) followed by `text`.
void append_text_field(boost::json::object& object, std::string_view member, std::string_view text);
/// The parsed text, or an empty object when it does not parse.
boost::json::value parsed_or_empty_object(std::string_view text);

}  // namespace larkspan::proxy::anthropic
