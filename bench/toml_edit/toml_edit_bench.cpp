// Parse, one edit and serialise of a 2,000-line config.toml, against toml++ parsing the same
// text (the validity judge every editor parse includes) as the direct call.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/toml_edit/toml_edit.hpp"
#include "base/toml_edit/tomlpp.hpp"
#include "codex/config/codex_config.hpp"

namespace {

// Builds the input from a fixed head and numbered blocks. The head has 5 newlines and each block
// 19, so the loop ends after 105 blocks (i = 0 to 104) at exactly 2,000 lines. A change to the
// number of lines in a block moves that end.
std::string big_config() {
  std::string t =
      "# Codex configuration\nmodel = \"gpt-5.1-codex\" # default\nmodel_provider = \"p0\"\n"
      "approval_policy = \"on-request\"\n\n";
  for (int i = 0; std::count(t.begin(), t.end(), '\n') < 2000; ++i) {
    t += fmt::format(
        "# provider {0}\n[model_providers.p{0}]\nname = \"Provider {0}\"\nbase_url = "
        "\"https://p{0}.example.com/v1\"\n"
        "env_key = 'P{0}_KEY'\nwire_api = \"responses\"\nquery_params = {{ api-version = \"2025-0{1}-01\" "
        "}}\n\n"
        "[mcp_servers.s{0}]\ncommand = \"npx\"\nargs = [\n  \"-y\", # flag\n  \"@example/mcp-{0}\",\n]\n"
        "env = {{ TOKEN = \"t{0}\" }}\n\n[projects.\"/home/u/src/project-{0}\"]\ntrust_level = "
        "\"trusted\"\n\n",
        i, i % 9 + 1);
  }
  return t;
}

// Built on the first call and then shared, so the three benchmarks work on identical bytes.
const std::string& text() {
  static const std::string t = big_config();
  return t;
}

void BM_TomlppParse(benchmark::State& state) {
  for (auto _ : state) {
    auto r = toml::parse(text());
    benchmark::DoNotOptimize(r);
  }
  // Iterations times input size lets the library report bytes per second beside the time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_ParseEditSerialise(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh document per iteration, so the edit meets the original value each time.
    auto doc = larkspan::toml_edit::Document::parse(text());
    // p40 is one of the 105 generated providers, so this replaces an existing base_url in the
    // middle of the text and adds no key.
    doc->set({"model_providers", "p40", "base_url"},
             larkspan::toml_edit::Item::string("https://new.example/v1"));
    std::string out = doc->to_string();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
  state.counters["lines"] = static_cast<double>(std::count(text().begin(), text().end(), '\n'));
}

void BM_SetProviderField(benchmark::State& state) {
  // The copy is made ahead of the loop and stays out of the measured time.
  std::string t = text();
  for (auto _ : state) {
    auto out = larkspan::codex_config::set_provider_field(t, "base_url", "https://changed.example/v1");
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_TomlppParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseEditSerialise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetProviderField)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
