// The Anthropic conversion's hot paths: a long streamed reply (text, thinking and
// tool-argument deltas) converted into Responses events in 16 KiB upstream chunks,
// and a real 40 KB Codex request converted into a Messages request. The direct
// call is a plain copy of the same bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/runtime/memory_release.hpp"
#include "proxy/convert/anthropic/request_conversion.hpp"
#include "proxy/convert/anthropic/stream_conversion.hpp"

namespace {

namespace json = boost::json;
using larkspan::proxy::anthropic::stream::AnthropicSseConverter;
using larkspan::proxy::convert::ChatToolTable;

// `data` must be a single line of JSON: the blank line appended here ends the event, so a raw
// newline inside it would split the payload.
std::string event(std::string_view type, const std::string& data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, data);
}

// Builds one whole reply of three content blocks in index order: thinking (0), text (1) and a tool
// call (2), each opened, filled and stopped before the next begins. Adding or removing an event
// here also changes the count that BM_AnthropicStreamToResponses reports as `events_in`.
std::string long_stream() {
  std::string s = event(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_b","model":"claude-sonnet-4-5","usage":{"input_tokens":1000,"output_tokens":1}}})");
  s += event("content_block_start",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})");
  // The doubled braces are for the inner fmt::format, which turns each pair into one. The fixed
  // payloads reach event() as an argument, where braces are plain text, so they stay single.
  for (int i = 0; i < 2000; ++i)
    s += event(
        "content_block_delta",
        fmt::format(
            R"({{"type":"content_block_delta","index":0,"delta":{{"type":"thinking_delta","thinking":"step {} of the plan, checking the files again. "}}}})",
            i));
  s += event(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"c2lnbmF0dXJl"}})");
  s += event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  s += event("content_block_start",
             R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})");
  for (int i = 0; i < 20000; ++i)
    s += event(
        "content_block_delta",
        fmt::format(
            R"({{"type":"content_block_delta","index":1,"delta":{{"type":"text_delta","text":"Token {} of a long answer with \"quotes\" and unicode é. "}}}})",
            i));
  s += event("content_block_stop", R"({"type":"content_block_stop","index":1})");
  s += event(
      "content_block_start",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_b","name":"exec_command","input":{}}})");
  // The tool's input arrives as fragments that are valid JSON only when joined: this one opens the
  // object and the string, 2,000 repeats extend the command, and the last closes both, giving
  // {"cmd":"echo chunk && ... true"}.
  s += event(
      "content_block_delta",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":\""}})");
  for (int i = 0; i < 2000; ++i)
    s += event(
        "content_block_delta",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"echo chunk && "}})");
  s += event(
      "content_block_delta",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"true\"}"}})");
  s += event("content_block_stop", R"({"type":"content_block_stop","index":2})");
  s +=
      event("message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":30000}})");
  s += event("message_stop", R"({"type":"message_stop"})");
  return s;
}

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count. The static builds the text once, and both stream benchmarks read the same bytes.
const std::string& stream_text() {
  static const std::string s = long_stream();
  return s;
}

// Reads are cut at this size wherever it falls, so an event can begin in one chunk and end in the
// next, and the converter has to carry the part over.
constexpr std::size_t kChunk = 16384;

void BM_CopyStream(benchmark::State& state) {
  const auto& s = stream_text();
  std::string out;
  for (auto _ : state) {
    out.clear();
    // Both append and substr stop at the end of the text, so the last, shorter chunk needs no
    // special case.
    for (std::size_t i = 0; i < s.size(); i += kChunk) out.append(s, i, kChunk);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_AnthropicStreamToResponses(benchmark::State& state) {
  const auto& s = stream_text();
  auto tools = std::make_shared<const ChatToolTable>();
  std::size_t produced = 0;
  std::string out;  // one output buffer reused, as the converted stream reuses its own
  for (auto _ : state) {
    // A converter holds the state of one reply, so each iteration starts a new one and its
    // construction is part of the measured time. The empty tool table is shared by all iterations.
    AnthropicSseConverter converter(tools);
    produced = 0;
    for (std::size_t i = 0; i < s.size(); i += kChunk) {
      // Clearing before each call makes out.size() the output of that call alone, while the buffer
      // can keep its capacity for the next chunk.
      out.clear();
      converter.push(std::string_view(s).substr(i, kChunk), out);
      produced += out.size();
    }
    out.clear();
    converter.finish(out);
    produced += out.size();
    benchmark::DoNotOptimize(out);
  }
  // The rate counts input bytes, as in BM_CopyStream, so the two figures compare directly however
  // much output the conversion makes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
  // Counted by hand from long_stream(): 1 start, 2,003 for thinking, 20,002 for text, 2,004 for
  // the tool call and 2 closing events.
  state.counters["events_in"] = 24012;
  state.counters["bytes_out_per_in"] = static_cast<double>(produced) / static_cast<double>(s.size());
}

// Gives a null value when the fixture is missing, does not parse or is not an object; a missing
// file reads as empty text, which fails to parse. Callers test is_object() before use.
const json::value& codex_request() {
  static const json::value v = [] {
    std::ifstream in(LK_CODEX_REQUEST_FIXTURE);
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    auto parsed = json::parse(ss.str(), ec);
    if (ec || !parsed.is_object()) return json::value();
    parsed.as_object()["model"] = "claude-sonnet-4-5";
    return parsed;
  }();
  return v;
}

void BM_CodexRequestToAnthropic(benchmark::State& state) {
  const auto& request = codex_request();
  if (!request.is_object()) {
    state.SkipWithError("the Codex request fixture was not found");
    return;
  }
  for (auto _ : state) {
    auto converted = larkspan::proxy::anthropic::anthropic_request_from_responses(request, 8192);
    benchmark::DoNotOptimize(converted);
  }
  // Measured on the parsed request written out again with the replaced model name, so it can
  // differ from the fixture's size on disk.
  state.counters["request_bytes"] = static_cast<double>(json::serialize(request).size());
}

}  // namespace

BENCHMARK(BM_CopyStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicStreamToResponses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexRequestToAnthropic)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  // The request's hosted web_search tool is reported on every conversion; the
  // log lines are not what is measured (as in the Chat conversion bench).
  spdlog::set_level(spdlog::level::off);
  // The allocator as the program sets it: freed blocks stay for reuse.
  larkspan::memory_release::keep_freed_memory_for_reuse();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
