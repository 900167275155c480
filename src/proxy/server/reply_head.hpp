// The head of a whole or streamed reply as the server writes it before the body, built as
// text in one buffer so head and body leave in one write, and the framing of a streamed
// body's pieces. Used by the server's reply writer; framing is its own (the reply's own
// framing headers never pass).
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

/// The same head for a streamed reply: "Transfer-Encoding: chunked" where the whole reply has
/// its length. HTTP/1.0 has no chunked body: its head has no framing line and says
/// "Connection: close", and the body ends when the connection closes. None for a status
/// HTTP/1 cannot write.
std::optional<std::string> stream_reply_head(const core::Reply& reply, unsigned version, bool keep_alive);

/// The framing of one piece of a chunked body (never an empty one: that would end the body):
/// its size line before it; after it the line end, followed by the closing chunk when the
/// piece is the body's last.
class ChunkFrame {
 public:
  ChunkFrame(std::size_t size, bool last);
  std::string_view before() const {
    return std::string_view(size_line_ + start_, sizeof size_line_ - start_);
  }
  std::string_view after() const;
  /// The closing chunk on its own (the body ended after its last piece went).
  static std::string_view closing();

 private:
  char size_line_[18];  // at most 16 hex digits and the line end, written from the back
  std::size_t start_ = 0;
  bool last_;
};

}  // namespace larkspan::proxy::server
