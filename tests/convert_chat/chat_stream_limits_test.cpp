// The Chat stream converter under large and hostile upstreams: many large
// events, reasoning before many tool calls, a reply without end, long think
// blocks, calls without index, characters split between two events. Each case
// is fed whole and, where it is small enough, a byte at a time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "convert_chat/stream_frames.hpp"
#include "proxy/convert/converted_reply_limit.hpp"
#include "support/scoped_env.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
namespace tc = proxy::convert;
using proxy::chat::stream::ChatStreamConverter;

class ChatStreamLimits : public ::testing::Test {
 protected:
  ScopedEnv lang_{"LANG", "en_US.UTF-8"};
  ScopedEnv all_{"LC_ALL", std::nullopt};
  ScopedEnv messages_{"LC_MESSAGES", std::nullopt};
  tc::ChatToolTable tools_;
};

std::string limit_chunk(std::string_view delta_json, std::string_view finish = "null") {
  return sse_data(R"({"id":"chatcmpl-7","model":"m","choices":[{"index":0,"delta":)" +
                  std::string(delta_json) + R"(,"finish_reason":)" + std::string(finish) + "}]}");
}

std::string content_chunk(std::string_view text) {
  return limit_chunk(R"({"content":")" + std::string(text) + "\"}");
}

// Runs the converter over `upstream` in pieces of `step` bytes (0: whole); the frames text.
std::string run_in_steps(std::string_view upstream, const tc::ChatToolTable& tools, std::size_t step) {
  ChatStreamConverter converter(tools);
  std::string out;
  if (step == 0) step = upstream.empty() ? 1 : upstream.size();
  for (std::size_t i = 0; i < upstream.size() && !converter.ended(); i += step) {
    converter.feed(upstream.substr(i, step), out);
  }
  converter.end(out);
  return out;
}

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

std::string message_text_of(const std::vector<Frame>& frames) {
  for (const auto& f : frames) {
    if (f.name == "response.output_text.done") return std::string(f.data.at("text").as_string());
  }
  return {};
}

TEST_F(ChatStreamLimits, ManyLargeEventsAllArrive) {
  // Each event is larger than the parser's first block; their number must not matter.
  struct Case {
    std::size_t events;
    std::size_t size;
    std::size_t step;
  };
  for (const Case c : {Case{40, 9 * 1024, 0}, Case{40, 9 * 1024, 1}, Case{16, 1 << 20, 0}}) {
    std::string upstream;
    const std::string piece(c.size, 'a');
    for (std::size_t i = 0; i < c.events; ++i) upstream += content_chunk(piece);
    upstream += limit_chunk("{}", "\"stop\"") + "data: [DONE]\n\n";
    const auto frames = parse_frames(run_in_steps(upstream, tools_, c.step));
    ASSERT_EQ(frames.back().name, "response.completed") << c.events << "x" << c.size << " step " << c.step;
    EXPECT_EQ(message_text_of(frames).size(), c.events * c.size);
  }
}

TEST_F(ChatStreamLimits, ReasoningIsCarriedOnceAmongManyToolCalls) {
  tools_.register_tool("shell", {"shell", std::nullopt, tc::ChatToolEntry::Kind::Function}, json::object{});
  const std::string reasoning(256 * 1024, 'r');
  std::string upstream = limit_chunk(R"({"reasoning_content":")" + reasoning + "\"}");
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    upstream += limit_chunk(fmt::format(
        R"({{"tool_calls":[{{"index":{0},"id":"call_{0}","function":{{"name":"shell","arguments":"{{}}"}}}}]}})",
        i));
    if (i == 100) upstream += limit_chunk(R"({"reasoning_content":"late thought"})");
  }
  upstream += limit_chunk("{}", "\"tool_calls\"") + "data: [DONE]\n\n";
  const std::string out = run_in_steps(upstream, tools_, 0);
  // The reasoning goes out in its delta, its item's closing frames and the
  // final output, and with one call: a bound that does not grow with the calls.
  EXPECT_LT(out.size(), 12 * reasoning.size()) << out.size();
  const auto frames = parse_frames(out);
  ASSERT_EQ(frames.back().name, "response.completed");
  std::size_t carriers = 0;
  std::size_t late = 0;
  for (const auto& item : frames.back().data.at("response").at("output").as_array()) {
    if (item.at("type") != "function_call" || !item.as_object().contains("reasoning_content")) continue;
    const auto text = item.at("reasoning_content").as_string();
    if (text.starts_with("rrr")) ++carriers;
    if (text.ends_with("late thought")) ++late;
  }
  EXPECT_EQ(carriers, 1u);
  EXPECT_EQ(late, 1u);
}

TEST_F(ChatStreamLimits, AReplyWithoutEndStopsAtTheLimit) {
  ChatStreamConverter converter(tools_);
  const std::string chunk = content_chunk(std::string(64 * 1024, 'x'));
  std::string out;
  std::size_t fed = 0;
  std::string last;
  std::size_t events = 0;
  while (!converter.ended() && fed < 2 * proxy::converted_reply_limit::kMaxContentBytes) {
    out.clear();
    converter.feed(chunk, out);
    fed += chunk.size();
    last = out;
    events += parse_frames(out).size();
  }
  ASSERT_TRUE(converter.ended()) << fed;
  const auto frames = parse_frames(last);
  ASSERT_EQ(frames.back().name, "response.failed");
  // The failure the proxy ends the reply with is numbered on from the stream's events.
  EXPECT_EQ(frames.back().data.at("sequence_number").to_number<std::size_t>(), events - 1);
  const auto& error = frames.back().data.at("response").at("error");
  EXPECT_EQ(error.at("type").as_string(), proxy::converted_reply_limit::kTooLargeCode);
  EXPECT_NE(std::string_view(error.at("message").as_string()).find("33554432"), std::string_view::npos);
}

// CPU seconds spent feeding `upstream` to `converter` in reads of 16 KiB (with
// `drop`, the frames of each read are dropped as a writer would hand them on).
double feed_cpu(ChatStreamConverter& converter, std::string_view upstream, std::string& out,
                bool drop = false) {
  const double start = cpu_seconds();
  for (std::size_t i = 0; i < upstream.size(); i += 16 * 1024) {
    converter.feed(upstream.substr(i, 16 * 1024), out);
    if (drop) out.clear();
  }
  return cpu_seconds() - start;
}

TEST_F(ChatStreamLimits, ALongThinkBlockIsSearchedOnce) {
  // 400,000 deltas of 50 bytes inside a think block: each is searched for the
  // closing tag once, not the whole block again.
  std::string deltas = content_chunk("<think>");
  const std::string piece = content_chunk(std::string(50, 't'));
  constexpr std::size_t kDeltas = 400'000;
  deltas.reserve(kDeltas * piece.size() + 1024);
  for (std::size_t i = 0; i < kDeltas; ++i) deltas += piece;
  // The same deltas as plain text (each converted into a frame) set the pace of
  // this machine; a search of the whole block per delta takes hours instead.
  std::string plain = deltas;
  plain.replace(plain.find("<think>"), 7, "thinks:");
  std::string out;
  ChatStreamConverter baseline(tools_);
  const double linear = feed_cpu(baseline, plain, out, true);
  out.clear();
  ChatStreamConverter converter(tools_);
  const double spent = feed_cpu(converter, deltas, out);
  EXPECT_LT(spent, std::max(1.0, 2 * linear)) << "plain text " << linear << " s";
  EXPECT_EQ(out.find("response.reasoning_summary"), std::string::npos);
  converter.feed(content_chunk("</think>answer") + limit_chunk("{}", "\"stop\"") + "data: [DONE]\n\n", out);
  converter.end(out);
  const auto frames = parse_frames(out);
  ASSERT_EQ(frames.back().name, "response.completed");
  EXPECT_EQ(message_text_of(frames), "answer");
  EXPECT_EQ(
      frames.back().data.at("response").at("output").at(0).at("summary").at(0).at("text").as_string().size(),
      kDeltas * 50);
}

TEST_F(ChatStreamLimits, CallsWithoutIndexAreFoundByTheirId) {
  tools_.register_tool("shell", {"shell", std::nullopt, tc::ChatToolEntry::Kind::Function}, json::object{});
  // The same 60,000 calls with their index and without it (found by id): the
  // second must not cost more than a small multiple of the first.
  constexpr int kCalls = 60'000;
  std::string with_index;
  std::string by_id;
  for (int i = 0; i < kCalls; ++i) {
    with_index += limit_chunk(fmt::format(
        R"({{"tool_calls":[{{"index":{0},"id":"call_{0}","function":{{"name":"shell","arguments":"{{}}"}}}}]}})",
        i));
    by_id += limit_chunk(fmt::format(
        R"({{"tool_calls":[{{"id":"call_{}","function":{{"name":"shell","arguments":"{{}}"}}}}]}})", i));
  }
  // A fragment that names an early call by id continues that call.
  by_id += limit_chunk(R"({"tool_calls":[{"id":"call_3","function":{"arguments":" "}}]})");
  std::string out;
  ChatStreamConverter baseline(tools_);
  const double linear = feed_cpu(baseline, with_index, out);
  out.clear();
  ChatStreamConverter converter(tools_);
  const double spent = feed_cpu(converter, by_id, out);
  EXPECT_LT(spent, 3 * linear + 0.2) << "with index " << linear << " s";
  converter.feed(limit_chunk("{}", "\"tool_calls\"") + "data: [DONE]\n\n", out);
  converter.end(out);
  const auto frames = parse_frames(out);
  ASSERT_EQ(frames.back().name, "response.completed");
  const auto& output = frames.back().data.at("response").at("output").as_array();
  ASSERT_EQ(output.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(output[3].at("call_id").as_string(), "call_3");
  EXPECT_EQ(output[3].at("arguments").as_string(), "{}");
}

TEST_F(ChatStreamLimits, ACharacterSplitBetweenTwoEventsIsJoined) {
  struct Case {
    std::vector<std::string> contents;  // JSON string bodies of the content deltas
    std::string expected;
  };
  const Case cases[] = {
      {{R"(smile \ud83d)", R"(\ude00 done)"}, "smile \xF0\x9F\x98\x80 done"},
      {{R"(a\ud83d\ude00b)"},
       "a\xF0\x9F\x98\x80"
       "b"},
      // A lone half anywhere else becomes U+FFFD; the text around it stays.
      {{R"(x\ude00y)"}, "x\xEF\xBF\xBDy"},
      {{R"(p\ud83dq)"}, "p\xEF\xBF\xBDq"},
  };
  for (const auto& c : cases) {
    std::string upstream;
    for (const auto& text : c.contents) upstream += content_chunk(text);
    upstream += limit_chunk("{}", "\"stop\"") + "data: [DONE]\n\n";
    for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      const auto frames = parse_frames(run_in_steps(upstream, tools_, step));
      ASSERT_EQ(frames.back().name, "response.completed") << c.expected;
      EXPECT_EQ(frames.back().data.at("response").at("status").as_string(), "completed");
      EXPECT_EQ(message_text_of(frames), c.expected) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace larkspan::testing
