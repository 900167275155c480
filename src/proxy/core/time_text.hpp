// Time texts of the proxy's records and replies.
#pragma once

#include <chrono>
#include <string>

namespace larkspan::proxy::http {

/// RFC 3339 in UTC with automatic fractional seconds (none, 3, 6 or 9
/// digits) and the offset written "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point at);
std::string rfc3339_utc_now();

}  // namespace larkspan::proxy::http
