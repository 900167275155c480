// The most a converted reply may hold: the content (text, reasoning, tool-call
// arguments) a Chat or Anthropic stream converter keeps for the closing events.
// Read by both stream converters; a reply beyond it ends with the proxy's own
// "response.failed". Constants and one text only; no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspan::proxy::converted_reply_limit {

/// Content bytes one converted reply may carry (32 MiB), compared with "greater than".
inline constexpr std::size_t kMaxContentBytes = 33'554'432;

/// The error code of a reply that went beyond the limit.
inline constexpr std::string_view kTooLargeCode = "converted_reply_too_large";

/// The localized message of a reply that went beyond the limit.
std::string too_large_text();

/// The localized message of a conversion that ran out of memory.
std::string out_of_memory_text();

}  // namespace larkspan::proxy::converted_reply_limit
