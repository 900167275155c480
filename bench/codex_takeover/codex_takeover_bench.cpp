// The takeover of Codex and its restore through the real commands (the proxy on loopback, a real
// database, the guarded writer), over a user's config.toml of 2,000, 10,000 and 20,000
// `[projects."..."]` tables. Each round checks that the restore gave the file back byte for byte.
// The time is the command's wall time; `cpu_ms` is the process's CPU time over it (the work runs
// on the blocking pool), the steadier figure on a busy machine.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "support/takeover/takeover_fixture.hpp"

namespace {

using larkspan::testing::TakeoverFixture;

std::string projects_config(std::int64_t tables) {
  std::string text = "model = \"gpt-5.5\"\napproval_policy = \"on-request\"\n";
  for (std::int64_t i = 0; i < tables; ++i)
    text += fmt::format("\n[projects.\"/home/u/src/project-{}\"]\ntrust_level = \"trusted\"\n", i);
  return text;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Measured {
  bool ok = false;
  double wall = 0;
  double cpu = 0;
};

Measured switch_takeover(TakeoverFixture& f, bool enabled) {
  const double cpu = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const bool ok =
      f.invoke("set_proxy_takeover_for_app", boost::json::object{{"appType", "codex"}, {"enabled", enabled}})
          .ok;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  return {ok, wall.count(), process_cpu_seconds() - cpu};
}

enum class Measure { TakeoverOn, Restore, RestoreAfterANewProject };

/// One takeover and its restore per round; `measure` picks which of the two is reported. With
/// RestoreAfterANewProject, Codex trusts one more project while taken over (it appends its table
/// to config.toml), which the restore carries back into the user's file.
void takeover_rounds(benchmark::State& state, Measure measure) {
  TakeoverFixture f;
  const std::string users = projects_config(state.range(0));
  const std::string new_project = "\n[projects.\"/home/u/src/new\"]\ntrust_level = \"trusted\"\n";
  const std::string expected = measure == Measure::RestoreAfterANewProject ? users + new_project : users;
  f.write_config(users);
  f.save_connection("Relay", "https://relay.example.com/v1", "sk-bench");
  double cpu = 0;
  for (auto _ : state) {
    f.write_config(users);
    const Measured on = switch_takeover(f, true);
    if (!on.ok) {
      state.SkipWithError("the takeover failed");
      break;
    }
    if (measure == Measure::RestoreAfterANewProject) f.write_config(f.config() + new_project);
    const Measured off = switch_takeover(f, false);
    if (!off.ok) {
      state.SkipWithError("the restore failed");
      break;
    }
    if (f.config() != expected) {
      state.SkipWithError("the restore did not give the user's file back byte for byte");
      break;
    }
    const Measured& reported = measure == Measure::TakeoverOn ? on : off;
    state.SetIterationTime(reported.wall);
    cpu += reported.cpu;
  }
  state.counters["tables"] = static_cast<double>(state.range(0));
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
}

void BM_TakeoverOn(benchmark::State& state) { takeover_rounds(state, Measure::TakeoverOn); }
void BM_Restore(benchmark::State& state) { takeover_rounds(state, Measure::Restore); }
void BM_RestoreAfterANewProject(benchmark::State& state) {
  takeover_rounds(state, Measure::RestoreAfterANewProject);
}

}  // namespace

void table_counts(benchmark::internal::Benchmark* b) {
  b->Arg(2000)->Arg(10000)->Arg(20000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_TakeoverOn)->Apply(table_counts);
BENCHMARK(BM_Restore)->Apply(table_counts);
BENCHMARK(BM_RestoreAfterANewProject)->Apply(table_counts);

int main(int argc, char** argv) {
  // The program's log lines would drown the figures.
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
