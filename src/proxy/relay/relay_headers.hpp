// Header rules of relayed replies: hop-by-hop removal (with the names listed
// in Connection), body-framing removal after decoding, and the header text of
// debug logs (values only for a few harmless names).
#pragma once

#include <string>

#include "proxy/core/http_types.hpp"

namespace larkspan::proxy::response_processor {

void strip_hop_by_hop(http::Headers& headers);
/// Removes content-encoding, content-length and transfer-encoding.
void drop_encoding_headers(http::Headers& headers);
/// "[a, content-type=text/plain, ...]" sorted by entry text.
std::string header_names_text(const http::Headers& headers);

}  // namespace larkspan::proxy::response_processor
