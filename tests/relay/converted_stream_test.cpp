// The converted stream adapter when the conversion runs out of memory: the
// reply still ends with one response.failed, cut back to its last whole frame
// and numbered on from the frames the client got, so no number is missing.
#include "proxy/endpoints/converted_stream.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <new>

#include "proxy/convert/codex_responses_sse.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::proxy::endpoints {
namespace {

namespace events = codex_responses_sse;

// Writes one whole frame per upstream chunk; the chunk "oom" then begins
// another frame and runs out of memory in the middle of it. With
// `out_of_memory_twice`, writing the failure runs out of memory too.
class ShortOfMemoryConverter final : public StreamConverter {
 public:
  explicit ShortOfMemoryConverter(bool out_of_memory_twice) : twice_(out_of_memory_twice) {}

  // The chunk's own frame is written whole first, also for "oom". The broken frame after it is
  // therefore the third when "a" came before.
  void feed(std::string_view bytes, std::string& out) override {
    events::emit_output_text_delta(events::FrameOut(out, written_), 0, "msg_1", bytes);
    if (bytes != "oom") return;
    // Takes a number for a frame that never gets finished. If the adapter didn't give it back, the
    // failure frame would be numbered 3 and the client would miss 2.
    events::FrameOut(out, written_).take_number();
    out.append("event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\"");
    // Thrown after the bytes were appended, so `out` ends in half a frame without its blank line,
    // which the adapter has to cut away.
    throw std::bad_alloc();
  }
  void end(std::string& out) override {
    ended_ = true;
    events::emit_completed(events::FrameOut(out, written_), boost::json::object{});
  }
  void fail(std::string_view, std::string& out) override { end(out); }
  void fail_internal(std::string_view message, std::string& out) override {
    // This path leaves `ended_` false and another half frame in `out`, so the converter can't
    // supply the last event and the adapter needs a failure frame of its own.
    if (twice_) {
      events::FrameOut(out, written_).take_number();
      out.append("event: response.failed\ndata: {\"type\":\"response.failed\"");
      throw std::bad_alloc();
    }
    ended_ = true;
    events::emit_failed(events::FrameOut(out, written_),
                        boost::json::object{{"error", boost::json::object{{"message", message}}}});
  }
  bool ended() const override { return ended_; }
  // Hands out a reference, not a copy, so that the caller can set the count back when it cuts a
  // frame.
  std::uint64_t& events_written() override { return written_; }

 private:
  bool twice_;
  bool ended_ = false;
  std::uint64_t written_ = 0;
};

struct NumberedEvent {
  std::string type;
  std::uint64_t number;
};

// Runs the adapter over three upstream chunks and splits the reply into events. The third chunk,
// "never", must leave no trace, because the stream ends at the failure before it.
std::vector<NumberedEvent> events_of_reply(bool out_of_memory_twice) {
  auto upstream =
      upstream::stream_of({upstream::StreamItem(std::string("a")), upstream::StreamItem(std::string("oom")),
                           upstream::StreamItem(std::string("never"))});
  auto stream =
      converted_stream(std::move(upstream), std::make_unique<ShortOfMemoryConverter>(out_of_memory_twice));
  // The coroutine reads `s` from the lambda object, a temporary that lives until the end of this
  // statement. That works because run_on_runtime returns the finished string, so the coroutine is
  // over by then.
  const std::string body =
      testing::run_on_runtime([s = std::move(stream)]() mutable -> boost::asio::awaitable<std::string> {
        // std::get throws when an item holds something other than bytes, so a stream error can't
        // pass for a short reply.
        std::string all;
        while (auto item = co_await s->next()) all += std::get<std::string>(*item);
        co_return all;
      }());
  std::vector<NumberedEvent> out;
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto data = rest.find("data: ");
    const auto end = rest.find("\n\n");
    EXPECT_TRUE(data != std::string_view::npos && end != std::string_view::npos && data < end) << body;
    // EXPECT_TRUE records a failure but goes on, so this break is what keeps the lines below from
    // cutting at npos. Half a frame left in the reply ends up here.
    if (data == std::string_view::npos || end == std::string_view::npos || data > end) break;
    // The 6 is the length of "data: ".
    const auto event = boost::json::parse(rest.substr(data + 6, end - data - 6));
    out.push_back(
        {std::string(event.at("type").as_string()), event.at("sequence_number").to_number<std::uint64_t>()});
    rest.remove_prefix(end + 2);
  }
  return out;
}

// "a" is frame 0, the whole "oom" frame is 1, and the broken frame had taken 2. Once it is cut,
// the failure gets 2 again and the numbers run without a gap.
TEST(ConvertedStreamOutOfMemory, TheFailureIsNumberedAfterTheLastWholeFrame) {
  const auto events = events_of_reply(false);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "response.output_text.delta");
  EXPECT_EQ(events[1].type, "response.output_text.delta");
  EXPECT_EQ(events[2].type, "response.failed");
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].number, i) << events[i].type;
}

// Here the whole "oom" frame doesn't reach the client either, so the failure is numbered 1, right
// after "a". A number kept from the lost frames would show up as a gap.
TEST(ConvertedStreamOutOfMemory, TheFixedFailureFrameIsNumberedToo) {
  const auto events = events_of_reply(true);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "response.output_text.delta");
  EXPECT_EQ(events[1].type, "response.failed");
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].number, i) << events[i].type;
}

}  // namespace
}  // namespace larkspan::proxy::endpoints
