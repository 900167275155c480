// The asset protocol on a table laid out like the generated one, holding a
// 2.4 MB script module compressed at the build's quality: the look-up alone (a
// hit and a miss), one decompression, and the whole stand-in reply
// (decompression and Base64), reported in MB/s of the decompressed module.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <random>
#include <string>
#include <vector>

#include "app/context/asset_protocol.hpp"
#include "app/context/asset_table.hpp"
#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"

namespace {

using namespace larkspan::context;

/// About 2.4 MB of bundler-like JavaScript: many small functions with varied
/// names, numbers and strings (it compresses about as much as a real bundle).
std::string make_module() {
  // The fixed seed gives the same sequence in every run, so the module's bytes and its compressed
  // size stay comparable between runs.
  std::mt19937 rng(7);
  const char* words[] = {"provider", "model", "route", "usage", "token", "stream", "reply", "account",
                         "request",  "state", "view",  "panel", "chart", "quota",  "limit", "switch"};
  std::string out;
  // The loop stops at the first function that reaches 2,425,000 bytes, and one function adds far
  // less than the 75,000 bytes left, so the string never reallocates while it grows.
  out.reserve(2'500'000);
  int i = 0;
  while (out.size() < 2'425'000) {
    const auto* a = words[rng() % 16];
    const auto* b = words[rng() % 16];
    out += "function " + std::string(a) + "_" + b + std::to_string(i) + "(e,t){const n=e?.[\"" + a + "\"]??" +
           std::to_string(rng() % 100000) + ";if(n>t." + b + ")return{kind:\"" + a + "-" + b + "\",value:n*" +
           std::to_string(rng() % 997) + ",label:`" + a + " " + b + " ${t.id}`};return null}\n";
    ++i;
  }
  return out;
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  // Goes in as the room available and comes back as the bytes written, which the resize below then
  // cuts the buffer to.
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The members build on one another in declaration order: stored compresses module, and small takes
// its length from paths. Moving one above the member it reads would use that member before it is
// constructed.
struct BenchTable {
  std::string module = make_module();
  std::string stored = compress(module);
  std::vector<std::string> paths{"/index.html",
                                 "/assets/index-Bench001.js",
                                 "/assets/index-Bench002.css",
                                 "/assets/favicon-Bench003.svg",
                                 "/egg/index.html",
                                 "/egg/gateway-runner.js",
                                 "/third-party-licenses.json",
                                 "/licenses/hairline.txt",
                                 "/assets/CHANGELOG-Bench004.js",
                                 "/assets/landscape-Bench005.svg"};
  // The page is compressed once and copied for each path. The copy at index 1 goes unused, since
  // the constructor puts the compressed module there.
  std::vector<std::string> small = std::vector<std::string>(paths.size(), compress("<!doctype html>"));
  perfect_hash::Layout layout;
  std::vector<embedded::File> files;
  embedded::Assets assets;

  BenchTable() {
    std::vector<std::string_view> keys(paths.begin(), paths.end());
    layout = *perfect_hash::build(keys);
    // Files go in by slot, not in the order of paths, so that a slot number found by hashing is
    // also the position of its file. If slot_keys began 3, 1, the favicon would come first and the
    // script module second.
    for (const auto index : layout.slot_keys) {
      files.push_back({paths[index], index == 1 ? std::string_view(stored) : std::string_view(small[index])});
    }
    assets = embedded::Assets{{layout.seed, layout.displacements}, files, {}, {0, layout.displacements}, {}};
  }
};

// Built on the first call and shared by all the benchmarks. Each of them calls this before its
// timing loop, so generating and compressing the module is not measured.
BenchTable& bench_table() {
  static BenchTable table;
  return table;
}

void BM_LookUpHit(benchmark::State& state) {
  const EmbeddedAssetTable table(bench_table().assets);
  for (auto _ : state) benchmark::DoNotOptimize(table.stored("/assets/index-Bench001.js"));
}
BENCHMARK(BM_LookUpHit);

void BM_LookUpMiss(benchmark::State& state) {
  const EmbeddedAssetTable table(bench_table().assets);
  // This path is not among the table's keys, so the loop times a look-up that finds nothing.
  for (auto _ : state) benchmark::DoNotOptimize(table.stored("/settings/general"));
}
BENCHMARK(BM_LookUpMiss);

void BM_DecompressModule(benchmark::State& state) {
  const EmbeddedAssetTable table(bench_table().assets);
  for (auto _ : state) benchmark::DoNotOptimize(table.get("/assets/index-Bench001.js"));
  // Counts the decompressed size, not the stored one: 100 iterations over a 2.4 MB module report
  // 240 MB processed, however small the compressed copy is.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bench_table().module.size()));
  state.counters["stored_bytes"] = static_cast<double>(bench_table().stored.size());
  state.counters["module_bytes"] = static_cast<double>(bench_table().module.size());
}
BENCHMARK(BM_DecompressModule)->Unit(benchmark::kMillisecond);

void BM_ServeModuleReply(benchmark::State& state) {
  const EmbeddedAssetTable table(bench_table().assets);
  for (auto _ : state) {
    auto served = serve_asset(table, "/assets/index-Bench001.js", "default-src 'self'");
    // The reply is dereferenced directly, so the path requested must stay one of the keys in
    // BenchTable.
    benchmark::DoNotOptimize(larkspan::base64::encode(served->body));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bench_table().module.size()));
}
BENCHMARK(BM_ServeModuleReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
