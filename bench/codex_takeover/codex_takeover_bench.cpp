// The takeover of Codex and its restore through the real commands (the proxy on loopback, a real
// database, the guarded writer), over a user's config.toml of 2,000, 10,000 and 20,000
// `[projects."..."]` tables. Each round checks that the restore gave the file back byte for byte.
// The time is the command's wall time; `cpu_ms` is the process's CPU time over it (the work runs
// on the blocking pool), the steadier figure on a busy machine.
//
// The `BM_Program*` benchmarks call the commands as the user does: the built `larkspan run` (or
// the binary LK_BENCH_BINARY names) with every feature it starts, each command sent through its
// bridge by `larkspan invoke`; the time is the invoke's wall time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "support/binary_child.hpp"
#include "support/takeover/takeover_fixture.hpp"
#include "support/temp_home.hpp"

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

// ---- The real program, through its command bridge ------------------------------------------

using namespace std::chrono_literals;

std::filesystem::path program_binary() {
  const char* chosen = std::getenv("LK_BENCH_BINARY");
  return chosen && *chosen ? std::filesystem::path(chosen) : std::filesystem::path(LK_BINARY);
}

/// The user's file of project tables as close under `bytes` as whole tables go.
std::string projects_config_under(std::size_t bytes) {
  std::string text = "model = \"gpt-5.5\"\napproval_policy = \"on-request\"\n";
  for (std::int64_t i = 0;; ++i) {
    const std::string table =
        fmt::format("\n[projects.\"/home/u/src/project-{}\"]\ntrust_level = \"trusted\"\n", i);
    if (text.size() + table.size() > bytes) return text;
    text += table;
  }
}

/// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM).
std::optional<long> status_kib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

/// A loopback port free now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

/// The running program under a temporary home, its Codex file the user's text, its connection
/// saved outside a takeover.
class Program {
 public:
  explicit Program(const std::string& users) {
    larkspan::testing::write_file(codex_home() / "config.toml", users);
    // The model catalog is not fetched from the network.
    larkspan::testing::write_file(
        home_.data_dir() / "settings.json",
        R"({"modelCatalogSource":{"mirrorUrl":"http://127.0.0.1:9/v1/codex/models.json"}})");
    {
      auto db = larkspan::database::open_database_at(home_.data_dir() / "lk-dev.db");
      if (!db) throw std::runtime_error(db.error().display());
      auto global = larkspan::database::dao::proxy::get_global_proxy_config(**db);
      // One port for the program's whole run, as a user's: a free one the system picked.
      global->listen_port = free_port();
      (void)larkspan::database::dao::proxy::update_global_proxy_config(**db, *global);
    }
    child_.emplace(program_binary(), home_.path(), std::vector<std::string>{"run"}, "program", env());
    if (!larkspan::testing::wait_until([&] { return invoke("log_config_get", "{}").ok; }, 120s))
      throw std::runtime_error("the program's bridge did not answer: " + child_->err());
    if (!save("gpt-test").ok) throw std::runtime_error("the connection could not be saved");
  }
  ~Program() {
    child_->terminate();
    (void)child_->wait(60s);
  }

  std::filesystem::path codex_home() const { return home_.path() / "codex-home"; }
  std::string config() const { return larkspan::testing::read_file(codex_home() / "config.toml"); }
  pid_t pid() const { return child_->pid(); }

  Measured invoke(std::string_view name, const std::string& args) {
    const auto start = std::chrono::steady_clock::now();
    // A save near the size limit took tens of seconds: the invoke gets minutes.
    larkspan::testing::BinaryChild invoke(program_binary(), home_.path(), {"invoke", std::string(name), args},
                                          fmt::format("invoke{}", ++invokes_), env());
    const auto code = invoke.wait(std::chrono::minutes(5));
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    return {code == 0, wall.count(), 0};
  }
  Measured takeover(bool enabled) {
    return invoke("set_proxy_takeover_for_app",
                  fmt::format(R"({{"appType":"codex","enabled":{}}})", enabled ? "true" : "false"));
  }
  Measured save(std::string_view model) {
    return invoke(
        "save_custom_codex_connection",
        fmt::format(R"({{"name":"Relay","baseUrl":"https://relay.example.com/v1","apiKey":"sk-bench",)"
                    R"("model":"{}","apiFormat":"openai_responses","routingEnabled":true}})",
                    model));
  }

  /// The least resident size over two seconds: memory is given back just after a command.
  double settled_mib() const {
    long least = status_kib(pid(), "VmRSS").value_or(0);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(100ms);
      least = std::min(least, status_kib(pid(), "VmRSS").value_or(least));
    }
    return static_cast<double>(least) / 1024;
  }
  /// Starts the peak resident size afresh (Linux's clear_refs), for the next command's peak.
  void reset_peak() const { std::ofstream(fmt::format("/proc/{}/clear_refs", pid())) << "5"; }
  double peak_mib() const { return static_cast<double>(status_kib(pid(), "VmHWM").value_or(0)) / 1024; }

 private:
  larkspan::testing::EnvOverrides env() const {
    return {{"CODEX_HOME", codex_home().string()}, {"HOME", home_.path().string()}};
  }

  larkspan::testing::TempHome home_;
  std::optional<larkspan::testing::BinaryChild> child_;
  int invokes_ = 0;
};

/// The takeover on and off over the user's tables: the time is the takeover's; `off_ms` the
/// restore's, which must give the file back byte for byte.
void BM_ProgramTakeoverOnOff(benchmark::State& state) {
  Program program(projects_config(state.range(0)));
  const std::string users = program.config();
  double off = 0;
  for (auto _ : state) {
    const Measured on = program.takeover(true);
    const Measured restored = program.takeover(false);
    if (!on.ok || !restored.ok || program.config() != users) {
      state.SkipWithError("the takeover or its restore failed, or the file did not come back");
      break;
    }
    state.SetIterationTime(on.wall);
    off += restored.wall;
  }
  state.counters["tables"] = static_cast<double>(state.range(0));
  state.counters["off_ms"] = benchmark::Counter(off * 1e3, benchmark::Counter::kAvgIterations);
}

/// The program's size over many takeover cycles: `rss_1_mib` after the first, `rss_n_mib` after
/// the last, `growth_mib` the difference, each the least over two seconds of rest.
void BM_ProgramTakeoverCycles(benchmark::State& state) {
  Program program(projects_config(state.range(0)));
  const std::string users = program.config();
  const auto cycles = state.range(1);
  double first = 0;
  double last = 0;
  for (auto _ : state) {
    double wall = 0;
    for (std::int64_t cycle = 0; cycle < cycles; ++cycle) {
      const Measured on = program.takeover(true);
      const Measured off = program.takeover(false);
      if (!on.ok || !off.ok) {
        state.SkipWithError("a takeover cycle failed");
        return;
      }
      wall += on.wall + off.wall;
      if (cycle == 0) first = program.settled_mib();
    }
    last = program.settled_mib();
    if (program.config() != users) state.SkipWithError("the file did not come back byte for byte");
    state.SetIterationTime(wall / static_cast<double>(cycles));
  }
  state.counters["tables"] = static_cast<double>(state.range(0));
  state.counters["rss_1_mib"] = first;
  state.counters["rss_n_mib"] = last;
  state.counters["growth_mib"] = last - first;
}

/// A save of the connection over a user's file just under the 8 MiB limit, outside a takeover
/// (argument 0) or while taken over (1): its time and the program's peak resident size during it.
void BM_ProgramSaveNear8MiB(benchmark::State& state) {
  constexpr std::size_t kLimit = 8 * 1024 * 1024;
  // Room for what the takeover adds, so that the taken-over file stays under the limit.
  Program program(projects_config_under(kLimit - 4096));
  const bool taken_over = state.range(0) == 1;
  if (taken_over && !program.takeover(true).ok) {
    state.SkipWithError("the takeover failed");
    return;
  }
  double peak = 0;
  int round = 0;
  for (auto _ : state) {
    program.reset_peak();
    const Measured saved = program.save(fmt::format("gpt-bench-{}", round++));
    if (!saved.ok) {
      state.SkipWithError("the save failed");
      break;
    }
    state.SetIterationTime(saved.wall);
    peak = std::max(peak, program.peak_mib());
  }
  state.counters["bytes"] = static_cast<double>(program.config().size());
  state.counters["peak_mib"] = peak;
}

/// The CPU time the program has used so far (utime + stime of /proc/<pid>/stat), in seconds.
double program_cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's name in parentheses, which may hold blanks: utime and stime are
  // the 12th and 13th of them.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// The program at rest while taken over (its tray refreshing every 5 s, nothing else asked of it):
/// the time reported is its CPU time over a minute (also `cpu_ms`), `core_percent` that as a share
/// of one core.
void BM_ProgramIdleTakenOver(benchmark::State& state) {
  Program program(projects_config(state.range(0)));
  if (!program.takeover(true).ok) {
    state.SkipWithError("the takeover failed");
    return;
  }
  constexpr auto kRest = 60s;
  double cpu = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(5s);  // the takeover's own work settles
    const double before = program_cpu_seconds(program.pid());
    std::this_thread::sleep_for(kRest);
    cpu = program_cpu_seconds(program.pid()) - before;
    state.SetIterationTime(cpu);
  }
  state.counters["tables"] = static_cast<double>(state.range(0));
  state.counters["cpu_ms"] = cpu * 1e3;
  state.counters["core_percent"] = cpu * 100 / std::chrono::duration<double>(kRest).count();
}

}  // namespace

void table_counts(benchmark::internal::Benchmark* b) {
  b->Arg(2000)->Arg(10000)->Arg(20000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_TakeoverOn)->Apply(table_counts);
BENCHMARK(BM_Restore)->Apply(table_counts);
BENCHMARK(BM_RestoreAfterANewProject)->Apply(table_counts);
BENCHMARK(BM_ProgramTakeoverOnOff)->Arg(20000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramTakeoverCycles)
    ->Args({20000, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramIdleTakenOver)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramSaveNear8MiB)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
