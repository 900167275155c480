// The Responses preflight: which requests may have the start of their stream
// held back, and the classification of each held event (hold, relay, or an
// early failure turned into an upstream error). Called by the upstream
// attempt. Plain functions without side effects; every doubt relays.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace larkspan::proxy::responses_preflight {

struct StreamStartVerdict {
  enum class Kind { Hold, Relay, Fail };
  Kind kind = Kind::Relay;
  /// Fail: the HTTP status and the JSON body text of the upstream error.
  std::uint16_t status = 0;
  std::string body;
};

/// Largest held scan buffer and number of held chunks.
inline constexpr std::size_t kMaxHeldBytes = 262'144;
inline constexpr std::size_t kMaxHeldChunks = 127;

/// True when the request depends on no server-kept state and uses only plain tools.
bool check_request(const boost::json::value& body);
StreamStartVerdict classify_stream_start(std::string_view event_bytes);
bool references_stored_state(const boost::json::value& value);
bool is_plain_tool(const boost::json::value& tool);

}  // namespace larkspan::proxy::responses_preflight
