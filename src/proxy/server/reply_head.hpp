// The head of a whole reply as the server writes it before the body, built as text in one
// buffer so head and body leave in one write. Used by the server's reply writer; framing is
// its own (the reply's own framing headers never pass).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/core/http_types.hpp"

namespace larkspan::proxy::server {

/// Framing headers the server sets itself: a reply's own never pass.
bool is_framing_header(std::string_view name);

/// "HTTP/1.x <status> <reason>", the reply's headers in their order, then the connection's
/// header (HTTP/1.0 kept alive: "Connection: keep-alive"; HTTP/1.1 closing: "Connection: close")
/// and "Content-Length", and the empty line. None for a status HTTP/1 cannot write.
std::optional<std::string> whole_reply_head(const core::Reply& reply, unsigned version, bool keep_alive,
                                            std::size_t length);

}  // namespace larkspan::proxy::server
