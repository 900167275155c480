// Request intake shared by the proxied-model handlers (Responses, Chat
// Completions, compaction, search, images): the body limit, undoing the
// request's content coding and reading the JSON body (its facts, or its tree). Never logs a body.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/core/client_body.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/core/request_bytes.hpp"
#include "proxy/server/bodies_in_flight.hpp"

namespace larkspan::proxy::server {

/// The request-body limit (200 MiB), before and after decoding.
inline constexpr std::uint64_t kBodyLimit = 209'715'200;
/// The most bytes of request bodies one server reads and handles at a time;
/// a request that would go over is refused with 503 before its body is read.
inline constexpr std::uint64_t kRequestBodiesInFlightLimit = 268'435'456;

/// The error of a body over the limit: InvalidRequest
/// "Request body is larger than 209715200 bytes".
ProxyError body_too_large();

/// Undoes the codings named by Content-Encoding (last listed first) within
/// the limit; on success removes Content-Encoding, Content-Length and
/// Transfer-Encoding when a coding was undone. Every failure is InvalidRequest.
/// The decoded bytes are added to `share` as they are produced (when given); a share that
/// has no room left stops the decoding, and the server answers the request as busy.
ProxyResult<std::string> decode_request_body(core::Headers& headers, std::string body,
                                             BodiesInFlight::Share* share = nullptr);

/// The share of the cap on bodies in flight that the server gave a compressed request's
/// decoding; none for other requests.
BodiesInFlight::Share* decoding_share(const core::Request& request);

/// Parses the body bytes as JSON into an arena of its own (see json_arena); InvalidRequest
/// "Failed to parse request body: ..." otherwise.
ProxyResult<boost::json::value> parse_request_body(std::string_view bytes);

/// Decodes and parses the request's body and records its summary in the
/// request's access-log slot; the raw bytes are freed (the request's body is
/// left empty) and the parsed value is returned.
ProxyResult<boost::json::value> read_json_body(core::Request& request);

/// Decodes the request's body and reads its facts (no tree is built unless the facts cannot
/// stand for it), records its summary in the request's access-log slot; the request's body is
/// left empty and the client body returned.
ProxyResult<ClientBodyPtr> read_client_body(core::Request& request);

/// The upstream path of a forward: `path`, then "?" and the query when the
/// client sent a "?" (also an empty query).
std::string path_with_query(const core::Request& request, std::string_view path);

}  // namespace larkspan::proxy::server
