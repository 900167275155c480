// Endpoint and URL composition of an upstream attempt: which path goes upstream
// for each dialect, how it is joined to a base URL or appended to a full URL,
// and the short display form of a URL that logs and error texts show (never
// user-info, path or query).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::upstream {

/// The endpoint path to send (query included) and the client's query alone.
struct EndpointTarget {
  std::string path;
  std::optional<std::string> query;  // none when the client path had no "?"
};

/// Splits at the first "?": the part before and the query (possibly empty).
std::pair<std::string_view, std::optional<std::string_view>> split_query(std::string_view path);

/// "/chat/completions" (or "/v1/messages") plus "?" and the client's query when not empty.
EndpointTarget chat_endpoint_path(std::string_view client_path);
EndpointTarget messages_endpoint_path(std::string_view client_path);

/// The base URL, trimmed, cut at "?"/"#", without trailing "/", lower-cased, ends with `suffix`.
bool base_url_ends_with(std::string_view base_url, std::string_view suffix);

/// The full URL with "?query" (or "&query" when it already has a query); its fragment is dropped.
std::string full_url_with_query(std::string_view full_url, std::optional<std::string_view> query);

/// "/alpha/search" derived from a full Responses URL (`ConfigError` when it cannot be).
ProxyResult<std::string> derive_alpha_search_url(std::string_view full_url,
                                                 std::optional<std::string_view> client_query);

/// Scheme, "://", host and non-default port ("//host" for scheme-less URLs);
/// "[invalid target]" when the URL does not parse or has no host.
std::string loggable_target(std::string_view url);

/// "/responses" or "/v1/responses", query ignored.
bool is_responses_path(std::string_view path);
/// "/responses/compact" or "/v1/responses/compact", query ignored.
bool is_compact_path(std::string_view path);

}  // namespace larkspan::proxy::upstream
