// A whole reply's head written as text says what HTTP/1's own serializer says for the same
// reply, byte for byte, so clients read it alike.
#include "proxy/server/reply_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

namespace {

namespace bhttp = boost::beast::http;
using larkspan::proxy::core::Reply;

/// The reply as the serializer writes it, framing set by the serializer's own calls.
std::string serialized(const Reply& reply, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(reply.status);
  for (const auto& [name, value] : reply.headers.entries()) {
    if (!larkspan::proxy::server::is_framing_header(name)) res.insert(name, value);
  }
  res.keep_alive(keep_alive);
  res.body() = reply.body;
  res.content_length(reply.body.size());
  std::ostringstream out;
  out << res;
  return out.str();
}

TEST(ReplyHead, HeadAndBodyReadAsTheSerializersOwn) {
  Reply plain;
  plain.headers.append("Content-Type", "application/json");
  plain.headers.append("x-request-id", "req_1");
  plain.headers.append("X-Twice", "a");
  plain.headers.append("x-twice", "b");
  plain.headers.append("x-empty", "");
  plain.body = R"({"id":"resp_1"})";
  Reply framed = plain;
  framed.status = 503;
  framed.headers.append("Content-Length", "999");
  framed.headers.append("connection", "keep-alive");
  framed.headers.append("Transfer-Encoding", "chunked");
  Reply empty;
  empty.status = 204;
  Reply unknown = plain;
  unknown.status = 599;
  Reply teapot = plain;
  teapot.status = 418;
  for (const Reply* reply : {&plain, &framed, &empty, &unknown, &teapot}) {
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        const auto head =
            larkspan::proxy::server::whole_reply_head(*reply, version, keep_alive, reply->body.size());
        ASSERT_TRUE(head);
        EXPECT_EQ(*head + reply->body, serialized(*reply, version, keep_alive))
            << reply->status << " " << version << " " << keep_alive;
      }
    }
  }
}

TEST(ReplyHead, AStatusHttpOneCannotWriteIsLeftToTheSerializer) {
  for (std::uint16_t status : {0, 99, 1000}) {
    Reply reply;
    reply.status = status;
    EXPECT_FALSE(larkspan::proxy::server::whole_reply_head(reply, 11, true, 0)) << status;
  }
}

}  // namespace
