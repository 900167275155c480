// A bare HTTP/1.1 client on loopback: a whole exchange of a hand-written request,
// and for tests whose replies are too large to keep or that must leave in the
// middle of a reply, a POST that keeps only the tail of what it read, or closes
// once the reply's head arrived.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace larkspan::testing {

/// What a raw POST read back.
struct RawAnswer {
  bool connected = false;
  std::size_t bytes = 0;  // everything read (head and body, with chunk framing)
  std::string head;       // the reply's head
  std::string tail;       // the last bytes read (at most the kept size)
};

/// POSTs `body` as JSON to `url` ("http://127.0.0.1:PORT/path") with "Connection: close".
/// Reads until the server closes (or `limit` passes), keeping the last `keep` bytes;
/// with `leave_after_head`, closes the socket as soon as the reply's head arrived.
RawAnswer raw_post(std::string_view url, std::string_view body, std::size_t keep = 65536,
                   bool leave_after_head = false, std::chrono::seconds limit = std::chrono::seconds(60));

/// A chunked body's bytes without its framing: the chunks' data up to the closing chunk, or as
/// far as a body that broke off came.
std::string without_chunk_framing(std::string_view raw);

/// A whole reply read back by `raw_exchange`.
struct RawReply {
  int status = 0;    // 0 when no reply head came back
  std::string head;  // status line and headers, without the blank line
  std::string body;  // with chunked framing removed
};

/// Sends `request` (a complete HTTP/1.1 request text, usually with "Connection: close")
/// to 127.0.0.1:`port` and reads until the server closes.
RawReply raw_exchange(std::uint16_t port, std::string_view request);

/// Segments with data a connected TCP socket received so far: on loopback, one per write of
/// the sender (for tests that check how a reply was written).
std::uint32_t data_segments_received(int fd);

}  // namespace larkspan::testing
