// Cutting event streams into events.
#include "proxy/core/sse.hpp"

#include <gtest/gtest.h>

namespace larkspan::proxy::sse {
namespace {

TEST(SseText, CharactersSplitAcrossChunksAreDecodedOnce) {
  SseBuffer b;
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  push_chunk(b, "a" + euro.substr(0, 1));
  EXPECT_EQ(b.text, "a");
  EXPECT_EQ(b.pending.size(), 1u);
  push_chunk(b, euro.substr(1) + "b");
  EXPECT_EQ(b.text, "a" + euro + "b");
  EXPECT_TRUE(b.pending.empty());

  SseBuffer bad;
  push_chunk(bad, std::string("x\xFFy"));
  EXPECT_EQ(bad.text, "x\xEF\xBF\xBDy");
}

TEST(SseText, EventsEndAtBlankLines) {
  struct Case {
    std::string text;
    std::vector<std::string> events;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"data: 1\n\ndata: 2", {"data: 1"}, "data: 2"},
      {"data: 1\r\n\r\ndata: 2\r\n\r\n", {"data: 1", "data: 2"}, ""},
      {"data: 1\r\n\ndata: 2\n\n", {"data: 1\r", "data: 2"}, ""},
      {"no end", {}, "no end"},
  };
  for (const auto& c : cases) {
    auto [events, rest] = split_events(c.text);
    ASSERT_EQ(events.size(), c.events.size()) << c.text;
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], c.events[i]);
    EXPECT_EQ(rest, c.rest);

    SseBuffer b;
    push_chunk(b, c.text);
    for (const auto& e : c.events) EXPECT_EQ(take_event(b), e);
    EXPECT_FALSE(take_event(b));
    EXPECT_EQ(unread(b), c.rest);
  }
}

TEST(SseText, EventsAndSeparatorsSplitAcrossChunksAtEveryPoint) {
  // Every way of cutting a stream in two gives the same events, whatever
  // separator form a cut falls into.
  const std::string stream = "data: 1\r\n\r\nevent: x\ndata: 2\n\ndata: 3\r\n\r\n\ndata: 4\n\nrest";
  const std::vector<std::string> events = {"data: 1", "event: x\ndata: 2", "data: 3", "\ndata: 4"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t second = cut; second <= stream.size(); ++second) {
      SseBuffer b;
      std::vector<std::string> got;
      for (auto part : {stream.substr(0, cut), stream.substr(cut, second - cut), stream.substr(second)}) {
        push_chunk(b, part);
        while (auto e = take_event(b)) got.emplace_back(*e);
      }
      EXPECT_EQ(got, events) << "cuts at " << cut << " and " << second;
      EXPECT_EQ(unread(b), "rest");
    }
  }
}

// Cutting the bytes where they lie gives the events of the decoding buffer, however the
// stream is cut into chunks: separators of both forms across chunk ends, characters cut in
// two, invalid bytes (decoded once the event is whole), and a last event left open.
TEST(SseText, CutterGivesTheBufferEventsForEveryCut) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string stream = "data: 1\r\n\r\nevent: x\ndata: " + euro +
                             "\n\ndata: \xFF"
                             "3\r\n\r\n\ndata: 4" +
                             euro + "\n\n\r\n\r\ndata: 5\r\n\ndata: \xE2\x82\n\nrest" + euro.substr(0, 2);
  SseBuffer whole;
  push_chunk(whole, stream);
  std::vector<std::string> expected;
  while (auto e = take_event(whole)) expected.emplace_back(*e);
  ASSERT_EQ(expected.size(), 7u);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t second = cut; second <= stream.size(); ++second) {
      EventCutter cutter;
      std::vector<std::string> got;
      auto keep = [&got](std::string_view event) { got.push_back(decode_utf8(event)); };
      for (auto part : {stream.substr(0, cut), stream.substr(cut, second - cut), stream.substr(second)}) {
        cutter.feed(part, keep);
      }
      EXPECT_EQ(got, expected) << "cuts at " << cut << " and " << second;
      EXPECT_EQ(cutter.open_event(), "rest" + euro.substr(0, 2));
    }
  }
  EXPECT_TRUE(valid_utf8("a" + euro));
  EXPECT_FALSE(valid_utf8("a" + euro.substr(0, 2)));
  EXPECT_EQ(decode_utf8("a\xFF" + euro.substr(0, 2)), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(SseText, FieldPrefixesAndBlocks) {
  EXPECT_EQ(strip_field_prefix("data: x", "data"), "x");
  EXPECT_EQ(strip_field_prefix("data:x", "data"), "x");
  EXPECT_EQ(strip_field_prefix("data:  x", "data"), " x");
  EXPECT_FALSE(strip_field_prefix("datax: 1", "data"));

  EXPECT_FALSE(parse_sse_block("event: ping\n: comment"));
  auto two = parse_sse_block("event: a\nevent:  b \ndata: 1\r\nid: 7\n  data: 2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->event, "b");
  EXPECT_EQ(two->data, "1\n2");
}

TEST(SseText, ErrorChainSkipsCausesAlreadyInTheText) {
  std::vector<std::string> chain = {"request failed: connection reset", "connection reset", "os error 104"};
  EXPECT_EQ(error_chain_text(chain), "request failed: connection reset: os error 104");
}

}  // namespace
}  // namespace larkspan::proxy::sse
