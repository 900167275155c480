// Search answer parsing of a 16 MB bridge event stream: the event split and JSON parse of every
// "data:" line, then the answer and its results. Reports MB/s on one core (bytes over CPU time of
// the one thread), and the peak heap the parse holds on top of the stream, against the stream's
// size. The heap is counted by this program's own operator new/delete.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <cstddef>

#include "base/support/json_text.hpp"
#include "common/counted_heap.hpp"
#include "tool_servers/alpha_search_bridge_answer.hpp"

namespace {

namespace json = boost::json;
namespace bridge = larkspan::tool_servers::alpha_search_bridge;

/// Delta events of an answer of result blocks, then the finished items and the completed
/// response holding the whole answer, until the stream is about `bytes` long.
std::string bridge_stream(std::size_t bytes) {
  std::string stream;
  std::string answer;
  json::array annotations;
  for (int i = 0; stream.size() + 2 * answer.size() < bytes; ++i) {
    const std::string block = fmt::format(
        "[turn0search{0}] Result page {0}\nURL: https://example.com/page/{0}\nA summary of page {0} that "
        "says "
        "something relevant to the operation in two or three sentences.\n\n",
        i);
    answer += block;
    if (i % 4 == 0) {
      annotations.push_back(
          json::object{{"type", "url_citation"}, {"url", fmt::format("https://cite.example/{}", i)}});
    }
    stream +=
        "event: response.output_text.delta\ndata: " +
        larkspan::json_text::compact(json::object{{"type", "response.output_text.delta"}, {"delta", block}}) +
        "\n\n";
  }
  json::object call{{"type", "web_search_call"}, {"status", "completed"}};
  json::object part{{"type", "output_text"}, {"text", answer}, {"annotations", annotations}};
  json::object message{{"type", "message"}, {"content", json::array{part}}};
  stream +=
      "data: " +
      larkspan::json_text::compact(json::object{{"type", "response.output_item.done"}, {"item", message}}) +
      "\n\n";
  stream += "data: " +
            larkspan::json_text::compact(
                json::object{{"type", "response.completed"},
                             {"response", json::object{{"output", json::array{call, message}}}}}) +
            "\n\ndata: [DONE]\n\n";
  return stream;
}

const std::string& stream() {
  static const std::string s = bridge_stream(16U << 20);
  return s;
}

/// The heap one parse holds at its peak, over what was held before it.
std::size_t parse_peak_bytes(const std::string& s) {
  const auto before = larkspan::bench::restart_heap_peak();
  {
    auto events = bridge::parse_sse_events(s);
    auto answer = bridge::read_search_answer(events, 0);
    benchmark::DoNotOptimize(answer);
  }
  return larkspan::bench::heap_peak() - before;
}

void BM_ParseBridgeStream(benchmark::State& state) {
  const auto& s = stream();
  std::size_t results = 0;
  for (auto _ : state) {
    auto events = bridge::parse_sse_events(s);
    auto answer = bridge::read_search_answer(events, 0);
    if (!answer) state.SkipWithError("the stream did not parse");
    results = answer ? answer->results.size() : 0;
    benchmark::DoNotOptimize(answer);
  }
  const auto peak = parse_peak_bytes(s);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
  state.counters["stream_MB"] = static_cast<double>(s.size()) / 1e6;
  state.counters["results"] = static_cast<double>(results);
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_stream_byte"] = static_cast<double>(peak) / static_cast<double>(s.size());
}

}  // namespace

BENCHMARK(BM_ParseBridgeStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
