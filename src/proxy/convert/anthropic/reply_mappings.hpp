// The rules both Anthropic reply converters (stream and whole reply) share:
// the Responses response object and its id, item ids, stop reason to status,
// usage, the reasoning item that carries a thinking block, and tool-call ids.
// Pure functions on values owned by the caller; only the pause_turn warning is logged.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace larkspan::proxy::anthropic {

/// The response id used when the upstream gave none.
inline constexpr std::string_view kFallbackResponseId = "resp_larkspan";

/// "resp_" put in front of an id that does not already start with it.
std::string response_id_from(std::string_view message_id);

/// (status, incomplete reason) of an Anthropic stop reason.
std::pair<std::string_view, std::optional<std::string_view>> map_stop_reason(
    std::optional<std::string_view> stop_reason);

/// The Responses usage object of an Anthropic usage value (null or absent: zeros).
boost::json::object map_anthropic_usage(const boost::json::value* usage);

/// {"id","object":"response","created_at":0,"status","model","output","usage"}
/// with `incomplete_details` when a reason is given.
boost::json::object response_object(std::string_view id, std::string_view status, std::string_view model,
                                    boost::json::array output, boost::json::object usage,
                                    std::optional<std::string_view> incomplete_reason);

/// The reasoning item of a thinking or redacted_thinking block; none when the
/// block cannot be carried (no signature, no data).
std::optional<boost::json::object> reasoning_item_from_block(std::string_view item_id,
                                                             const boost::json::value& block);

/// The call id Codex sees for an upstream tool_use id.
std::string tool_call_id(bool enveloped, std::string_view upstream_id);

}  // namespace larkspan::proxy::anthropic
