// What logs and error texts print instead of a reply body: the one-line body
// summary, the collapsing and cutting of log texts, and the event-stream and
// HTML sniffing tests. Never prints the content of a body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::relay {

/// Leading byte-order marks and white space removed; starts with an SSE field.
bool looks_like_sse(std::string_view body);
/// Leading byte-order marks and white space removed; starts with "<".
bool looks_like_html(std::string_view text);
/// "(content-type: ...; content-encoding: ...; body-bytes: N; body-kind: K; content omitted)".
std::string body_summary(std::optional<std::string_view> content_type,
                         std::optional<std::string_view> content_encoding, std::string_view body);
/// White space runs collapsed to one space; cut to `max` characters plus "…(truncated)".
std::string compact_log_text(std::string_view text, std::size_t max);
/// TransformError with the error's text, one space and the body summary.
ProxyError aggregation_error_with_summary(const ProxyError& error,
                                          std::optional<std::string_view> content_type,
                                          std::optional<std::string_view> content_encoding,
                                          std::string_view body);
/// Leading U+FEFF characters removed.
std::string_view strip_boms(std::string_view text);

}  // namespace larkspan::proxy::relay
