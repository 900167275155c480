// Cutting event streams into events and their lines.
#include "proxy/core/sse.hpp"

#include <gtest/gtest.h>

namespace larkspan::proxy::sse {
namespace {

// A line ends at "\r\n", "\n" or a bare "\r", and a blank line ends an event: the events are
// handed on without their last line end and the blank line after it.
TEST(SseText, EventsEndAtBlankLinesWhateverTheLineEnds) {
  struct Case {
    std::string text;
    std::vector<std::string> events;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"data: 1\n\ndata: 2", {"data: 1"}, "data: 2"},
      {"data: 1\r\n\r\ndata: 2\r\n\r\n", {"data: 1", "data: 2"}, ""},
      {"event: a\rdata: 1\r\rdata: 2\r\r", {"event: a\rdata: 1", "data: 2"}, ""},
      {"data: 1\r\n\ndata: 2\n\r\ndata: 3\r\r\n", {"data: 1", "data: 2", "data: 3"}, ""},
      {"data: 1\n\r\r\ndata: 2\r\r", {"data: 1", "data: 2"}, ""},
      {"\n\r\n: ping\n\ndata: 1\n", {": ping"}, "data: 1\n"},
      {"no end", {}, "no end"},
  };
  for (const auto& c : cases) {
    auto [events, rest] = split_events(c.text);
    ASSERT_EQ(events.size(), c.events.size()) << c.text;
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], c.events[i]) << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
  }
}

// The lines of an event, whichever line ends it uses.
TEST(SseText, LinesEndAtEachOfTheThreeLineEnds) {
  auto lines_of = [](std::string_view text) {
    std::vector<std::string> out;
    Lines lines(text);
    for (std::string_view line; lines.next(line);) out.emplace_back(line);
    return out;
  };
  using L = std::vector<std::string>;
  EXPECT_EQ(lines_of("a\nb"), (L{"a", "b"}));
  EXPECT_EQ(lines_of("a\r\nb\r\n"), (L{"a", "b"}));
  EXPECT_EQ(lines_of("a\rb\r"), (L{"a", "b"}));
  EXPECT_EQ(lines_of("a\r\rb\n\r\nc"), (L{"a", "", "b", "", "c"}));
  EXPECT_EQ(lines_of(""), L{});
  EXPECT_EQ(lines_of("\n"), L{""});
}

// Every way of cutting a stream into three chunks gives the events of the whole, whatever line
// end a cut falls into ("\r\n" split in two is one line end; a "\r" at a chunk's end followed
// by "\n" in the next is one too), characters cut in two and invalid bytes decoded once the
// event is whole, and a last event left open.
TEST(SseText, CutterGivesTheEventsOfTheWholeForEveryCut) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string stream = "data: 1\r\n\r\nevent: x\ndata: " + euro +
                             "\n\ndata: \xFF"
                             "3\r\n\r\n\ndata: 4" +
                             euro + "\n\n\r\n\r\ndata: 5\r\n\ndata: \xE2\x82\n\nevent: y\rdata: 6\r\r" +
                             "data: 7\r\ndata: 8\r\r\ndata: 9\n\rrest" + euro.substr(0, 2);
  const std::vector<std::string> expected = {"data: 1",
                                             "event: x\ndata: " + euro,
                                             "data: \xEF\xBF\xBD"
                                             "3",
                                             "data: 4" + euro,
                                             "data: 5",
                                             "data: \xEF\xBF\xBD",
                                             "event: y\rdata: 6",
                                             "data: 7\r\ndata: 8",
                                             "data: 9"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t second = cut; second <= stream.size(); ++second) {
      EventCutter cutter;
      std::vector<std::string> got;
      auto keep = [&got](std::string_view event) { got.push_back(decode_utf8(event)); };
      for (auto part : {stream.substr(0, cut), stream.substr(cut, second - cut), stream.substr(second)}) {
        cutter.feed(part, keep);
      }
      ASSERT_EQ(got, expected) << "cuts at " << cut << " and " << second;
      EXPECT_EQ(cutter.open_event(), "rest" + euro.substr(0, 2));
    }
  }
  EXPECT_TRUE(valid_utf8("a" + euro));
  EXPECT_FALSE(valid_utf8("a" + euro.substr(0, 2)));
  EXPECT_EQ(decode_utf8("a\xFF" + euro.substr(0, 2)), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A cutter with a hold limit keeps the first bytes of an event that outgrows it and counts the
// others; the events after it are whole again.
TEST(SseText, ACutterKeepsAtMostItsHoldLimitOfAnOpenEvent) {
  EventCutter cutter(8);
  std::vector<std::string> got;
  auto keep = [&got](std::string_view event) { got.emplace_back(event); };
  cutter.feed("data: 0123", keep);
  cutter.feed("456789\r", keep);
  EXPECT_EQ(cutter.open_event(), "data: 01");
  cutter.feed("\n\r\ndata: 2\r\r", keep);
  EXPECT_EQ(got, (std::vector<std::string>{"data: 01", "data: 2"}));
  EXPECT_EQ(cutter.dropped(), 10u);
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
  auto bare = parse_sse_block("event: c\rdata: 1\rdata: 2");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->event, "c");
  EXPECT_EQ(bare->data, "1\n2");
}

TEST(SseText, ErrorChainSkipsCausesAlreadyInTheText) {
  std::vector<std::string> chain = {"request failed: connection reset", "connection reset", "os error 104"};
  EXPECT_EQ(error_chain_text(chain), "request failed: connection reset: os error 104");
}

}  // namespace
}  // namespace larkspan::proxy::sse
