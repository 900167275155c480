// Capture of the client's header-name spelling from the first bytes of a
// connection, before the HTTP parser reads them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan::proxy::server {

/// (lower-case name, name as the client wrote it), in order; the casing of
/// the first request head of a connection, attached to every request on it.
struct OriginalHeaderCases {
  std::vector<std::pair<std::string, std::string>> pairs;
};

/// Reads the head of an HTTP/1 request from possibly incomplete bytes, with
/// room for 128 headers. Headers read before a cut or a parse error count;
/// a request line that does not parse gives none.
OriginalHeaderCases parse_request_head(std::string_view bytes);

}  // namespace larkspan::proxy::server
