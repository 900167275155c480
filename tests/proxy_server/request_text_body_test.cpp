// The server's request body type takes every byte of a body, however the connection cut it into
// reads and whatever its framing, and keeps the facts reader's room after the text.
#include "proxy/server/request_text_body.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <string>

namespace {

namespace bhttp = boost::beast::http;
using larkspan::proxy::kRequestTextPadding;
using larkspan::proxy::server::RequestTextBody;

// Gives exactly size bytes when there is room: for 40000 it is 10 of opening, 39988 letters and 2
// of closing. A smaller size gives the bare 12-byte object, as the tiny body does. The running
// alphabet makes a lost or swapped piece show up in the comparison.
std::string json_text(std::size_t size) {
  std::string text = R"({"input":")";
  for (std::size_t i = 0; text.size() + 2 < size; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text + R"("})";
}

// The chunk size must not be 0, or the loop would not move on. The last chunk may be shorter:
// 40000 bytes in chunks of 1000 are 40 chunks headed 3e8, then the closing one.
std::string chunked(const std::string& body, std::size_t chunk) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const auto piece = body.substr(at, chunk);
    out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  return out + "0\r\n\r\n";
}

struct Case {
  const char* name;
  std::size_t body_size;
  std::size_t chunk;  // 0: Content-Length framing
  std::size_t read;   // bytes handed to the parser per put
};

TEST(RequestTextBody, EveryByteArrivesWithTheFactsReadersRoomAfterIt) {
  const Case cases[] = {
      {"declared length, one read", 40'000, 0, 1 << 20},
      {"declared length, small reads", 40'000, 0, 7},
      {"chunks, one read", 40'000, 1'000, 1 << 20},
      {"many small chunks, small reads", 20'000, 3, 11},
      {"tiny body", 2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = json_text(c.body_size);
    std::string wire = "POST /v1/responses HTTP/1.1\r\nHost: x\r\n";
    wire += c.chunk ? "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, c.chunk)
                    : fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
    bhttp::request_parser<RequestTextBody> parser;
    // Without eager parsing put would stop after the head and leave the body unread.
    parser.eager(true);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    std::size_t at = 0;
    std::string pending;
    while (at < wire.size() && !ec && !parser.is_done()) {
      // The parser may use only part of what it gets, so the unused bytes stay at the front and
      // are offered again with the next read.
      pending += wire.substr(at, c.read);
      at = std::min(wire.size(), at + c.read);
      const auto used = parser.put(boost::asio::buffer(pending), ec);
      // Only says that the bytes so far are incomplete, which small reads cause all the time. Any
      // other error stays set and ends the loop.
      if (ec == bhttp::error::need_more) ec = {};
      pending.erase(0, used);
    }
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_done());
    const std::string& read = parser.get().body();
    EXPECT_EQ(read, body);
    // Checks the capacity and not the size: the text stays exact, and the room behind it is
    // already allocated.
    EXPECT_GE(read.capacity(), read.size() + kRequestTextPadding);
  }
}

}  // namespace
