// The Anthropic stream converter under large and hostile upstreams: many large
// events, a reply without end, a long run without an event end, characters
// split between two events, a block index used twice, tool calls without a
// string name or id. Fed whole and, where small enough, a byte at a time.
#include <gtest/gtest.h>

#include <ctime>

#include "json_helpers.hpp"
#include "proxy/convert/anthropic/stream_conversion.hpp"
#include "proxy/convert/converted_reply_limit.hpp"
#include "proxy/core/sse.hpp"

namespace larkspan::proxy::anthropic::stream {
namespace {

using testing_anthropic::J;
namespace json = boost::json;

struct LimitFrame {
  std::string event;
  json::value data;
};

std::vector<LimitFrame> limit_frames_of(std::string_view text) {
  std::vector<LimitFrame> out;
  auto [events, rest] = sse::split_events(text);
  EXPECT_TRUE(rest.empty());
  for (auto e : events) {
    auto block = sse::parse_sse_block(e);
    EXPECT_TRUE(block && block->event);
    out.push_back({*block->event, json::parse(block->data)});
  }
  return out;
}

std::string limit_event(std::string_view data) {
  auto v = J(data);
  return "event: " + std::string(v.at("type").get_string()) + "\ndata: " + std::string(data) + "\n\n";
}

std::string run_anthropic(std::string_view upstream, std::size_t step = 0) {
  AnthropicSseConverter converter(std::make_shared<const ChatToolTable>());
  std::string out;
  if (step == 0) step = upstream.empty() ? 1 : upstream.size();
  for (std::size_t i = 0; i < upstream.size() && !converter.over(); i += step)
    converter.push(upstream.substr(i, step), out);
  converter.finish(out);
  return out;
}

const std::string kMessageStart =
    limit_event(R"({"type":"message_start","message":{"id":"msg_9","model":"claude"}})");
const std::string kTextStart =
    limit_event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
const std::string kEnd = limit_event(R"({"type":"content_block_stop","index":0})") +
                         limit_event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
                         limit_event(R"({"type":"message_stop"})");

// Written as text: the delta may hold escapes that are not valid JSON on their own.
std::string text_delta(std::string_view json_text) {
  return "event: content_block_delta\ndata: "
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
         std::string(json_text) + "\"}}\n\n";
}

std::string text_of(const std::vector<LimitFrame>& frames) {
  for (const auto& f : frames) {
    if (f.event == "response.output_text.done") return std::string(f.data.at("text").as_string());
  }
  return {};
}

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

TEST(AnthropicStreamLimits, ManyLargeEventsAllArrive) {
  struct Case {
    std::size_t events;
    std::size_t size;
    std::size_t step;
  };
  for (const Case c : {Case{40, 9 * 1024, 0}, Case{40, 9 * 1024, 1}, Case{16, 1 << 20, 0}}) {
    std::string upstream = kMessageStart + kTextStart;
    const std::string piece(c.size, 'a');
    for (std::size_t i = 0; i < c.events; ++i) upstream += text_delta(piece);
    upstream += kEnd;
    const auto frames = limit_frames_of(run_anthropic(upstream, c.step));
    ASSERT_EQ(frames.back().event, "response.completed") << c.events << "x" << c.size << " step " << c.step;
    EXPECT_EQ(text_of(frames).size(), c.events * c.size);
  }
}

TEST(AnthropicStreamLimits, AReplyWithoutEndStopsAtTheLimit) {
  AnthropicSseConverter converter(std::make_shared<const ChatToolTable>());
  std::string out;
  converter.push(kMessageStart + kTextStart, out);
  const std::string chunk = text_delta(std::string(64 * 1024, 'x'));
  std::size_t fed = 0;
  std::string last;
  std::size_t events = limit_frames_of(out).size();
  while (!converter.over() && fed < 2 * converted_reply_limit::kMaxContentBytes) {
    out.clear();
    converter.push(chunk, out);
    fed += chunk.size();
    last = out;
    events += limit_frames_of(out).size();
  }
  ASSERT_TRUE(converter.over()) << fed;
  const auto frames = limit_frames_of(last);
  ASSERT_EQ(frames.back().event, "response.failed");
  // The failure the proxy ends the reply with is numbered on from the stream's events.
  EXPECT_EQ(frames.back().data.at("sequence_number").to_number<std::size_t>(), events - 1);
  EXPECT_EQ(frames.back().data.at("response").at("error").at("type").as_string(),
            converted_reply_limit::kTooLargeCode);
  // The text item cut short stays open: nothing reads it as completed.
  EXPECT_EQ(frames[frames.size() - 2].event, "response.output_text.delta");
  EXPECT_TRUE(frames.back().data.at("response").at("output").as_array().empty());
}

TEST(AnthropicStreamLimits, LeadingWhiteSpaceIsScannedOnce) {
  AnthropicSseConverter converter(std::make_shared<const ChatToolTable>());
  const std::string blank(64 * 1024, ' ');
  // The same 32 MiB pushed at once is scanned once: the budget for 512 pieces is a few times that,
  // so a busy machine does not fail the test while a rescan of the buffer per piece (about 256 times) does.
  double reference = 0;
  {
    AnthropicSseConverter whole(std::make_shared<const ChatToolTable>());
    std::string all;
    all.reserve(blank.size() * 512);
    for (int i = 0; i < 512; ++i) all += blank;
    std::string ignored;
    const double at = cpu_seconds();
    whole.push(all, ignored);
    reference = cpu_seconds() - at;
  }
  std::string out;
  const double start = cpu_seconds();
  for (int i = 0; i < 512; ++i) converter.push(blank, out);
  EXPECT_LT(cpu_seconds() - start, std::max(1.0, 8 * reference));
  EXPECT_TRUE(out.empty());
  converter.finish(out);
  const auto frames = limit_frames_of(out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data.at("response").at("error").at("type").as_string(), "stream_truncated");
}

TEST(AnthropicStreamLimits, ACharacterSplitBetweenTwoEventsIsJoined) {
  struct Case {
    std::vector<std::string> deltas;
    std::string expected;
  };
  const Case cases[] = {
      {{R"(smile \ud83d)", R"(\ude00 done)"}, "smile \xF0\x9F\x98\x80 done"},
      {{R"(x\ude00y)"}, "x\xEF\xBF\xBDy"},
      {{R"(p\ud83dq)", "r"}, "p\xEF\xBF\xBDqr"},
  };
  for (const auto& c : cases) {
    std::string upstream = kMessageStart + kTextStart;
    for (const auto& d : c.deltas) upstream += text_delta(d);
    upstream += kEnd;
    for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      const auto frames = limit_frames_of(run_anthropic(upstream, step));
      ASSERT_EQ(frames.back().event, "response.completed");
      EXPECT_EQ(text_of(frames), c.expected) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace larkspan::proxy::anthropic::stream
