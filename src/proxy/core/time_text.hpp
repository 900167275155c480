// Time texts of the proxy's records and replies.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::proxy::core {

/// RFC 3339 in UTC with automatic fractional seconds (none, 3, 6 or 9
/// digits) and the offset written "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point at);
std::string rfc3339_utc_now();
/// The same with the offset written "Z".
std::string rfc3339_utc_z(std::chrono::system_clock::time_point at);

/// Reads an RFC 3339 date-time ("Z" or a numeric offset, optional fraction).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace larkspan::proxy::core
