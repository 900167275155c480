// The relay hands a stream's bytes on in whole events, however the upstream's chunks cut them
// and whichever line ends they use ("\r\n", "\n", a bare "\r"): every byte goes on unchanged
// and in order, what went on so far always ends between events, a chunk that ends between events
// goes on as it is, an event past the hold limit goes on as it comes, and only blocks with a
// field count as events (comments and keep-alives do not).
#include "proxy/relay/whole_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sse_client.hpp"

namespace larkspan::testing {
namespace {

using proxy::relay::WholeEvents;

struct Stream {
  const char* name;
  std::string bytes;
  std::size_t events;  // the events it ends
};

const Stream kStreams[] = {
    {"LF events", "event: a\ndata: {\"n\":1}\n\nevent: b\ndata: {\"n\":2}\n\n", 2},
    {"CRLF events", "event: a\r\ndata: {\"n\":1}\r\n\r\ndata: {\"n\":2}\r\n\r\n", 2},
    {"bare CR events", "event: response.created\rdata: {\"n\":1}\r\revent: b\rdata: {\"n\":2}\r\r", 2},
    {"mixed line ends", "data: {\"n\":1}\r\n\ndata: {\"n\":2}\n\r\ndata: {\"n\":3}\r\n\rdata: 4\n\r", 4},
    {"a CR and a LF that are two line ends", "data: 1\n\r\r\ndata: 2\r\r", 2},
    {"comments and blank lines between events", ": ping\n\n\n\ndata: {\"n\":1}\n\n\n", 1},
    {"keep-alives between events", "data: 0\r\r: ping\r\r:\n\ndata: 1\r\n\r\n", 2},
    {"a last event without its blank line", "data: {\"n\":1}\n\ndata: {\"n\":2}\n", 1},
    {"a last line without its end", "data: {\"n\":1}\r\rdata: {\"n\":", 1},
};

/// The text ends with a blank line (or holds line ends only): a client has read every event in it.
bool ends_between_events(std::string_view text) {
  if (text.find_first_not_of("\r\n") == std::string_view::npos) return true;
  if (text.ends_with("\r\n"))
    text.remove_suffix(2);
  else if (text.ends_with('\n') || text.ends_with('\r'))
    text.remove_suffix(1);
  else
    return false;
  return text.ends_with('\n') || text.ends_with('\r');
}

/// What the client has after each chunk: whole events only.
void expect_between_events(const std::string& sent, const std::string& where) {
  EXPECT_TRUE(ends_between_events(sent)) << where << ": " << sent;
}

TEST(WholeEvents, EverySplitOfAStreamGoesOnUnchangedInWholeEvents) {
  for (const auto& stream : kStreams) {
    SCOPED_TRACE(stream.name);
    const std::string& all = stream.bytes;
    // Every cut into two chunks, and every cut into three.
    for (std::size_t a = 0; a <= all.size(); ++a) {
      for (std::size_t b = a; b <= all.size(); ++b) {
        WholeEvents whole;
        std::string sent;
        for (const auto& piece : {all.substr(0, a), all.substr(a, b - a), all.substr(b)}) {
          sent += whole.pass(piece);
          expect_between_events(sent, "cut at " + std::to_string(a) + "/" + std::to_string(b));
        }
        EXPECT_EQ(whole.events(), stream.events);
        EXPECT_EQ(events_a_client_reads(all).size(), stream.events);
        // What is held is the open event: nothing a client would read.
        EXPECT_EQ(events_a_client_reads(sent).size(), events_a_client_reads(all).size());
        sent += whole.release();
        ASSERT_EQ(sent, all) << "cut at " << a << "/" << b;
      }
    }
    // A byte at a time.
    WholeEvents whole;
    std::string sent;
    for (std::size_t i = 0; i < all.size(); ++i) {
      sent += whole.pass(all.substr(i, 1));
      expect_between_events(sent, "byte " + std::to_string(i));
    }
    EXPECT_EQ(whole.events(), stream.events);
    EXPECT_EQ(events_a_client_reads(sent).size(), stream.events);
    EXPECT_EQ(sent + whole.release(), all);
  }
}

TEST(WholeEvents, AChunkThatEndsBetweenEventsGoesOnAsItIs) {
  WholeEvents whole;
  std::string chunk = "data: {\"n\":1}\n\n" + std::string(4096, 'x') + "\n\n";
  const char* storage = chunk.data();
  const std::string out = whole.pass(std::move(chunk));
  EXPECT_EQ(out.data(), storage) << "the chunk was copied";
  EXPECT_EQ(whole.held(), 0u);
}

TEST(WholeEvents, AnEventPastTheHoldLimitGoesOnAsItComesAndHoldingResumesAfterIt) {
  WholeEvents whole(16);
  EXPECT_EQ(whole.pass("data: {\"n\":1}\n\ndata: 0123"), "data: {\"n\":1}\n\n");
  EXPECT_EQ(whole.held(), 10u);
  // The open event outgrows the limit: it goes on, and so does the rest of it.
  EXPECT_EQ(whole.pass("456789abcdef"), "data: 0123456789abcdef");
  EXPECT_TRUE(whole.open_event_passed());
  EXPECT_EQ(whole.pass("gh"), "gh");
  // Its end lets the next event be held again.
  EXPECT_EQ(whole.pass("\n\ndata: {\"n\""), "\n\n");
  EXPECT_FALSE(whole.open_event_passed());
  EXPECT_EQ(whole.pass(":3}\n\n"), "data: {\"n\":3}\n\n");
  EXPECT_EQ(whole.events(), 3u);
}

}  // namespace
}  // namespace larkspan::testing
