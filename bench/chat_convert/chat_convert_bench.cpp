// Chat Completions conversion on the hot path: the stream converter over a long
// Chat stream (text deltas, reasoning, split tool calls) fed in 16 KB reads, in
// bytes and events per second per core; and one real Codex request converted to
// a Chat request, in CPU time per request.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>

#include "base/runtime/memory_release.hpp"
#include "proxy/convert/chat/chat_request.hpp"
#include "proxy/convert/chat/chat_stream.hpp"
#include "proxy/convert/responses_tools.hpp"

namespace {

namespace json = boost::json;
namespace tc = larkspan::proxy::convert;
namespace sc = larkspan::proxy::chat::stream;

std::string chunk(std::string_view delta, std::string_view finish = "null") {
  return fmt::format(
      R"(data: {{"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench-model","choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})"
      "\n\n",
      delta, finish);
}

// About 4 MB of Chat stream: reasoning, then text deltas of typical size, then
// two tool calls whose arguments arrive in many fragments.
const std::string& long_stream() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < 200; ++i)
      s += chunk(R"({"reasoning_content":"thinking about the next step of the plan "})");
    for (int i = 0; s.size() < 3'500'000; ++i) {
      s += chunk(fmt::format(R"({{"content":"word {} of the answer, with \"quotes\" and a line\n"}})", i));
    }
    s += chunk(
        R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"exec_command","arguments":""}}]})");
    s += chunk(
        R"({"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"exec_command","arguments":""}}]})");
    for (int i = 0; s.size() < 4'000'000; ++i) {
      s += chunk(fmt::format(
          R"({{"tool_calls":[{{"index":{},"function":{{"arguments":"{{\"k{}\":\"v\","}}}}]}})", i % 2, i));
    }
    s += chunk("{}", "\"tool_calls\"");
    s +=
        R"(data: {"id":"chatcmpl-bench","choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":2000}})"
        "\n\ndata: [DONE]\n\n";
    return s;
  }();
  return text;
}

void BM_ChatStreamToResponses(benchmark::State& state) {
  const auto& text = long_stream();
  const tc::ChatToolTable tools;
  constexpr std::size_t kRead = 16 * 1024;
  std::size_t events = 0;
  std::string out;
  for (auto _ : state) {
    sc::ChatStreamConverter converter(tools);
    events = 0;
    for (std::size_t at = 0; at < text.size(); at += kRead) {
      out.clear();
      converter.feed(std::string_view(text).substr(at, kRead), out);
      benchmark::DoNotOptimize(out.data());
    }
    out.clear();
    converter.end(out);
    benchmark::DoNotOptimize(out.data());
  }
  for (std::size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 1))
    ++events;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ChatStreamToResponses)->Unit(benchmark::kMillisecond);

const json::value& codex_request() {
  static const json::value value = [] {
    std::ifstream in(LK_CODEX_REQUEST_FIXTURE);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    auto parsed = json::parse(text.str(), ec);
    return ec ? json::value() : parsed;
  }();
  return value;
}

void BM_CodexRequestToChat(benchmark::State& state) {
  const auto& request = codex_request();
  if (!request.is_object()) {
    state.SkipWithError("the Codex request fixture was not found");
    return;
  }
  for (auto _ : state) {
    auto chat = tc::responses_to_chat_request(request, std::nullopt, false);
    benchmark::DoNotOptimize(chat);
  }
}
BENCHMARK(BM_CodexRequestToChat)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The request's hosted web_search tool is reported on every conversion; the
  // log lines are not what is measured.
  spdlog::set_level(spdlog::level::off);
  // The allocator as the program sets it: freed blocks stay for reuse.
  larkspan::memory_release::keep_freed_memory_for_reuse();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
