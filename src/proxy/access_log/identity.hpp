// Who sent a proxy request, as the access log records it: client, session,
// thread and turn identifiers from the request head, the logged path and how
// the request authenticated, the redacted query. Reads the head only; never
// changes the request and never lets the route token into a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/core/http_types.hpp"

namespace larkspan::proxy::access_log {

/// The identity fields of one request head.
struct ClientInfo {
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> originator;
  std::optional<std::string> user_agent;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> client_headers;
  std::optional<std::string> thread_id;
};

/// Thread and window identifiers found in a stored client-headers text.
struct SessionIds {
  std::optional<std::string> thread_id;
  std::optional<std::string> window_id;
};

ClientInfo client_info(const core::Headers& headers);

/// The thread and turn ids of `client_info`, without the rest of it.
struct ClientTurnIds {
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
};
ClientTurnIds client_turn_ids(const core::Headers& headers);

/// Absent input gives an absent result; text that is not a JSON object gives both absent.
std::optional<SessionIds> extract_session_ids(const std::optional<std::string>& client_headers);

/// (logged path, auth source): "path" with the part after a "/u/<token>" prefix,
/// else the whole path with "header" (an x-lk-dev-token header is present) or "none".
std::pair<std::string, std::string> auth_source(std::string_view path, const core::Headers& headers);

/// Each "key=value" piece whose key names a secret becomes "key=<redacted>".
std::string redact_query(std::string_view query);

/// The first n characters and "…" when the text is longer.
std::string truncate_chars(std::string_view text, std::size_t n);
/// truncate_chars with n = 2,048.
std::string clip_long_text(std::string_view text);

/// A header value made of visible ASCII and tabs, trimmed; none when empty or otherwise.
std::optional<std::string_view> usable_header_value(std::string_view value);

}  // namespace larkspan::proxy::access_log
