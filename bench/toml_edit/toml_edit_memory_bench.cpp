// The heap one parse of a config.toml near the 8 MiB limit holds (thousands of small
// `[projects."..."]` tables, the shape Codex grows), and the time of that parse and of the
// three-way edit of a save over it. The heap is counted by this program's own operator new/delete:
// `held_MB` is what the parsed document holds, `peak_MB` the most the work held at once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstddef>
#include <string>

#include "base/toml_edit/toml_edit.hpp"
#include "common/counted_heap.hpp"

namespace {

constexpr std::size_t kLimit = 8 * 1024 * 1024;

/// Project tables as Codex writes them, until the text is just below `bytes`.
std::string projects_text(std::size_t bytes, std::string_view head) {
  std::string text(head);
  for (int i = 0;; ++i) {
    const std::string table =
        fmt::format("\n[projects.\"/home/u/src/project-{}\"]\ntrust_level = \"trusted\"\n", i);
    if (text.size() + table.size() > bytes) return text;
    text += table;
  }
}

const std::string& users() {
  static const std::string t =
      projects_text(kLimit - 4096, "model = \"gpt-5.5\"\napproval_policy = \"on-request\"\n");
  return t;
}

std::size_t tables_in(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("[projects."); at != std::string::npos;
       at = text.find("[projects.", at + 1))
    ++n;
  return n;
}

void BM_ParseNear8MiBHeap(benchmark::State& state) {
  const std::string& text = users();
  std::size_t held = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = larkspan::bench::restart_heap_peak();
    auto doc = larkspan::toml_edit::Document::parse(text);
    held = larkspan::bench::heap_held() - before;
    peak = larkspan::bench::heap_peak() - before;
    benchmark::DoNotOptimize(doc);
  }
  const auto tables = static_cast<double>(tables_in(text));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["held_MB"] = static_cast<double>(held) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["bytes_per_table"] = static_cast<double>(held) / tables;
  state.counters["tables"] = tables;
}

/// A save while taken over: the user's text, the program's last write (its keys in the root)
/// and Codex's text since (one more project trusted, the model changed).
void BM_ApplyChangesNear8MiB(benchmark::State& state) {
  const std::string& base = users();
  const std::string before =
      "model_provider = \"larkspan\"\n" + base +
      "\n[model_providers.larkspan]\nname = \"Larkspan\"\nbase_url = \"http://127.0.0.1:1/v1\"\n";
  std::string after = before;
  after.replace(after.find("gpt-5.5"), 7, "gpt-5.6");
  after += "\n[projects.\"/home/u/src/new\"]\ntrust_level = \"trusted\"\n";
  std::size_t size = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t held = larkspan::bench::restart_heap_peak();
    auto out = larkspan::toml_edit::apply_changes(base, before, after);
    peak = larkspan::bench::heap_peak() - held;
    if (!out) {
      state.SkipWithError("apply_changes failed");
      return;
    }
    size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["out_MB"] = static_cast<double>(size) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

}  // namespace

BENCHMARK(BM_ParseNear8MiBHeap)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ApplyChangesNear8MiB)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_MAIN();
