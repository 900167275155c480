// A whole reply's head, and a streamed reply's head and chunk framing, written as text say
// what HTTP/1's own serializer says for the same reply, byte for byte, so clients read it alike.
#include "proxy/server/reply_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
using larkspan::proxy::core::Reply;

/// The reply as the serializer writes it, framing set by the serializer's own calls.
std::string serialized(const Reply& reply, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(reply.status);
  for (const auto& [name, value] : reply.headers.entries()) {
    // Framing headers are left out here so that the calls below are the only source of framing,
    // whatever the reply itself carries. insert adds and does not replace, so X-Twice and x-twice
    // both stay.
    if (!larkspan::proxy::server::is_framing_header(name)) res.insert(name, value);
  }
  // The version has to be set before this call, since it decides which Connection line is written:
  // HTTP/1.1 needs one only to close, HTTP/1.0 only to stay open. The order relative to
  // content_length matters too, because the lines are compared in order.
  res.keep_alive(keep_alive);
  res.body() = reply.body;
  res.content_length(reply.body.size());
  std::ostringstream out;
  out << res;
  return out.str();
}

TEST(ReplyHead, HeadAndBodyReadAsTheSerializersOwn) {
  // The repeated name in two casings and the empty value are there because a text writer could
  // easily merge, reorder or drop them.
  Reply plain;
  plain.headers.append("Content-Type", "application/json");
  plain.headers.append("x-request-id", "req_1");
  plain.headers.append("X-Twice", "a");
  plain.headers.append("x-twice", "b");
  plain.headers.append("x-empty", "");
  plain.body = R"({"id":"resp_1"})";
  // These framing headers contradict the real body, 999 against a few bytes, and must be replaced
  // by the true ones.
  Reply framed = plain;
  framed.status = 503;
  framed.headers.append("Content-Length", "999");
  framed.headers.append("connection", "keep-alive");
  framed.headers.append("Transfer-Encoding", "chunked");
  Reply empty;
  empty.status = 204;
  // 599 has no standard reason phrase, so the text head must use the same substitute as the
  // serializer.
  Reply unknown = plain;
  unknown.status = 599;
  Reply teapot = plain;
  teapot.status = 418;
  for (const Reply* reply : {&plain, &framed, &empty, &unknown, &teapot}) {
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        const auto head =
            larkspan::proxy::server::whole_reply_head(*reply, version, keep_alive, reply->body.size());
        // Stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(head);
        EXPECT_EQ(*head + reply->body, serialized(*reply, version, keep_alive))
            << reply->status << " " << version << " " << keep_alive;
      }
    }
  }
}

TEST(ReplyHead, AStatusHttpOneCannotWriteIsLeftToTheSerializer) {
  // A status line holds exactly three digits: 0 and 99 are too small and 1000 has four. No head
  // comes back for them.
  for (std::uint16_t status : {0, 99, 1000}) {
    Reply reply;
    reply.status = status;
    EXPECT_FALSE(larkspan::proxy::server::whole_reply_head(reply, 11, true, 0)) << status;
  }
}

/// How a streamed body's writes go: the head alone first (the body was quiet before its
/// first bytes), then its pieces, the last one with the closing chunk or the closing chunk
/// on its own afterwards.
struct StreamShape {
  const char* name;
  bool head_alone;
  std::vector<std::string> pieces;
  // Has no effect when pieces is empty, since no piece can then carry the closing chunk.
  bool last_with_closing;
};

/// The streamed reply as the serializer writes it, piece by piece.
std::string serialized_stream(const Reply& reply, bool keep_alive, const StreamShape& shape) {
  // buffer_body holds only a pointer and a size, so the pieces can be handed over one at a time
  // and must stay alive until they are drained.
  bhttp::response<bhttp::buffer_body> res;
  res.version(11);
  res.result(reply.status);
  for (const auto& [name, value] : reply.headers.entries()) {
    if (!larkspan::proxy::server::is_framing_header(name)) res.insert(name, value);
  }
  res.keep_alive(keep_alive);
  res.chunked(true);
  bhttp::response_serializer<bhttp::buffer_body> sr{res};
  std::string out;
  // Runs the serializer until it is done, needs another piece or, with header_only, has written
  // the head. The split keeps the head from going out together with the first piece.
  auto drain = [&](bool header_only) {
    sr.split(header_only);
    for (;;) {
      if (sr.is_done() || (header_only && sr.is_header_done())) return;
      boost::system::error_code ec;
      sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        std::size_t n = 0;
        for (const auto& b : boost::beast::buffers_range_ref(buffers)) {
          out.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        // The serializer offers the same bytes again until it is told they were taken.
        sr.consume(n);
      });
      // Not a failure: the current piece is written completely and the serializer waits for the
      // next one.
      if (ec == bhttp::error::need_buffer) return;
      if (ec) throw boost::system::system_error(ec);
    }
  };
  if (shape.head_alone) drain(true);
  // A copy, because buffer_body takes a pointer to data that is not const while shape is const.
  std::vector<std::string> pieces = shape.pieces;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    res.body().data = pieces[i].data();
    res.body().size = pieces[i].size();
    // With more set to false the closing chunk goes out with this piece; otherwise it is left for
    // the end.
    res.body().more = !(shape.last_with_closing && i + 1 == pieces.size());
    drain(false);
  }
  // Reached when the last piece did not bring the closing chunk or when there were no pieces. A
  // null buffer with more set to false then writes just the end.
  if (!sr.is_done()) {
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    drain(false);
  }
  return out;
}

/// The same writes from the text head and the chunk framing.
std::string framed_stream(const std::string& head, const StreamShape& shape) {
  using larkspan::proxy::server::ChunkFrame;
  std::string out = head;
  for (std::size_t i = 0; i < shape.pieces.size(); ++i) {
    // The frame is given the size of the piece and whether it is the last, so its text after the
    // piece can hold the closing chunk as well.
    const ChunkFrame frame(shape.pieces[i].size(), shape.last_with_closing && i + 1 == shape.pieces.size());
    out += frame.before();
    out += shape.pieces[i];
    out += frame.after();
  }
  // The closing chunk is added exactly once: here if no piece carried it, which includes a body
  // without pieces.
  if (!shape.last_with_closing || shape.pieces.empty()) out += ChunkFrame::closing();
  return out;
}

TEST(ReplyHead, StreamedHeadAndChunksReadAsTheSerializersOwn) {
  Reply events;
  events.headers.append("Content-Type", "text/event-stream");
  events.headers.append("x-request-id", "req_1");
  events.headers.append("X-Twice", "a");
  events.headers.append("x-twice", "b");
  Reply framed = events;
  framed.status = 429;
  framed.headers.append("Content-Length", "999");
  framed.headers.append("connection", "keep-alive");
  framed.headers.append("Transfer-Encoding", "chunked");
  Reply unknown = events;
  unknown.status = 599;
  const std::string event = "event: response.created\ndata: {\"type\":\"response.created\"}\n\n";
  // Chunk sizes are written in hex, so the lengths sit where the digit count changes: 15 is f and
  // 16 is 10, 255 is ff and 256 is 100, 65539 is 10003. The four-digit size is 4096, written 1000,
  // in the shape that sends the head alone.
  const std::vector<StreamShape> shapes = {
      {"one piece with the closing chunk", false, {event}, true},
      {"pieces, the closing chunk alone after them", false, {event, event, "x"}, false},
      {"the head alone, then pieces", true, {event, std::string(4096, 'a')}, true},
      {"the head alone, no bytes at all", true, {}, false},
      {"no bytes at all", false, {}, false},
      {"sizes with one to five hex digits",
       false,
       {std::string(1, 'a'), std::string(15, 'b'), std::string(16, 'c'), std::string(255, 'd'),
        std::string(256, 'e'), std::string(65'539, 'f')},
       true},
  };
  for (const Reply* reply : {&events, &framed, &unknown}) {
    for (bool keep_alive : {true, false}) {
      // Made once for all shapes, because the head does not depend on how the body is cut into
      // pieces.
      const auto head = larkspan::proxy::server::stream_reply_head(*reply, 11, keep_alive);
      ASSERT_TRUE(head);
      for (const auto& shape : shapes) {
        EXPECT_EQ(framed_stream(*head, shape), serialized_stream(*reply, keep_alive, shape))
            << reply->status << " " << keep_alive << " " << shape.name;
      }
    }
  }
}

// HTTP/1.0 has no chunked body: a streamed reply's head has no framing line, and the body
// ends with the connection, whatever the client asked for.
TEST(ReplyHead, AnHttpOneZeroStreamEndsWithTheConnection) {
  Reply reply;
  reply.headers.append("Content-Type", "text/event-stream");
  reply.headers.append("Transfer-Encoding", "chunked");
  reply.headers.append("Connection", "keep-alive");
  for (bool keep_alive : {true, false}) {
    // Both the reply's own Connection header and the keep_alive argument are overruled, so the two
    // rounds give the same text.
    EXPECT_EQ(larkspan::proxy::server::stream_reply_head(reply, 10, keep_alive),
              "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n")
        << keep_alive;
  }
}

TEST(ReplyHead, AStreamedReplyHttpOneTextCannotFrameIsLeftToTheSerializer) {
  Reply reply;
  reply.headers.append("Content-Type", "text/event-stream");
  // The status is still the default 200 here, so the version alone causes the refusal; in the loop
  // below it is the status alone.
  EXPECT_FALSE(larkspan::proxy::server::stream_reply_head(reply, 9, true)) << "HTTP/0.9";
  for (std::uint16_t status : {0, 99, 1000}) {
    reply.status = status;
    EXPECT_FALSE(larkspan::proxy::server::stream_reply_head(reply, 11, true)) << status;
  }
}

}  // namespace
