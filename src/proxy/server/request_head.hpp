// Capture of the client's header-name spelling from the first bytes of a
// connection, before the HTTP parser reads them.
#pragma once

#include <string_view>

#include "proxy/core/header_cases.hpp"

namespace larkspan::proxy::server {

using core::OriginalHeaderCases;

/// Reads the head of an HTTP/1 request from possibly incomplete bytes, with
/// room for 128 headers. Headers read before a cut or a parse error count;
/// a request line that does not parse gives none.
OriginalHeaderCases parse_request_head(std::string_view bytes);

}  // namespace larkspan::proxy::server
