// Header rules of relayed replies: hop-by-hop removal (with the names listed
// in Connection), body-framing removal after decoding, and the header text of
// debug logs (values only for a few harmless names).
#pragma once

#include <string>

#include "proxy/core/http_types.hpp"

namespace larkspan::proxy::relay {

void strip_hop_by_hop(core::Headers& headers);
/// Removes content-encoding, content-length and transfer-encoding.
void drop_encoding_headers(core::Headers& headers);
/// "[a, content-type=text/plain, ...]" sorted by entry text.
std::string header_names_text(const core::Headers& headers);

}  // namespace larkspan::proxy::relay
