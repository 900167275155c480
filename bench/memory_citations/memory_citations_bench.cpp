// Team memory citation scans over an access log of 200,000 rows, 5% of whose reply bodies
// cite memory (streamed bodies of about 1 KB, the citing ones with a block naming a team
// resource and MEMORY.md).
// - Status: one usage count (the 2,000 newest citing replies, the LIKE filter over every row).
// - Report: a full catch-up from an empty cursor, 5,000 rows per scan, each batch settled.
// Figures: milliseconds per run and access-log rows per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <random>

#include "base/runtime/runtime.hpp"
#include "database/database.hpp"
#include "memory/citation_report.hpp"
#include "memory/status.hpp"
#include "memory/team_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace memory = larkspan::memory;
// At one citing row in every 20, the log holds 10,000 citing rows among 200,000.
constexpr int kRows = 200'000;
constexpr int kCitingEvery = 20;  // 5%

/// A temporary home with the database, a managed resource file and the access log.
struct Fixture {
  fs::path root;
  fs::path codex;
  fs::path data;
  std::shared_ptr<larkspan::database::Database> db;
  std::vector<memory::team::WrittenResource> resources;
  // Creation time of the newest row, set by fill(). The catch-up benchmark scans until its cursor
  // reaches it.
  std::int64_t last_ms = 0;

  // The order matters: the resource file must exist before it is listed, and the database must be
  // open before fill() takes its lock.
  Fixture() {
    root = fs::temp_directory_path() / fmt::format("lk-bench-memory-{}", ::getpid());
    codex = root / ".codex";
    data = root / ".lk-dev";
    fs::create_directories(data);
    memory::team::TeamResource resource{"github.com/team/app", "github-com-team-app-1a2b3c4d", {}, 0};
    for (int i = 0; i < 40; ++i) {
      const std::string text = fmt::format("Team fact number {} about the build and its tools", i);
      resource.entries.push_back(
          {memory::collect::entry_id(text), text, "g", 1, memory::EntryKind::Knowledge});
    }
    (void)memory::team::write_team_memory(codex, data, {resource}, {}, true);
    // Dates the file 1 ms after the epoch. The first row is stamped 1,700,000,000,000 ms, so every
    // logged reply is newer than the file it cites.
    fs::last_write_time(memory::team::resources_dir(codex) / "github-com-team-app-1a2b3c4d.md",
                        fs::file_time_type::clock::from_sys(
                            std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(1))));
    resources = memory::team::list_written_resources(codex, data);
    db = *larkspan::database::open_database_at(data / "lk-dev.db");
    fill();
  }
  // Lets go of the database before its directory is deleted. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  ~Fixture() {
    db.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Inserts all rows under one lock and in one transaction; without the transaction SQLite would
  // commit each insert on its own, which makes the setup far slower.
  void fill() {
    // The fixed seed makes the cited lines the same in each run, so figures can be compared.
    std::mt19937 random(7);
    const std::string filler(900, 'x');
    auto lock = db->lock();
    (void)lock->exec("BEGIN");
    for (int i = 0; i < kRows; ++i) {
      std::string body =
          fmt::format("event: response.output_text.delta\ndata: {{\"delta\":\"{}\"}}\n\n", filler);
      if (i % kCitingEvery == 0) {
        const int line = 12 + static_cast<int>(random() % 40);
        // The doubled backslash leaves a literal \n in the body, as JSON text inside an SSE data
        // line needs; a real line break would split the event.
        body += fmt::format(
            "data: {{\"text\":\"<oai-mem-citation><citation_entries>\\nMEMORY.md:3-4|note=[steps]\\n"
            "resources/github-com-team-app-1a2b3c4d.md:{}-{}|note=[why]\\n</citation_entries></"
            "oai-mem-citation>\"}}\n\n",
            line, line + 1);
      }
      auto statement = lock->prepare(
          "INSERT INTO proxy_access_logs (request_id, created_at_ms, method, path, auth_source, status_code, "
          "headers_ms, thread_id, response_body) VALUES (?1, ?2, 'POST', '/v1/responses', 'route', 200, 1, "
          "?3, ?4)");
      // Rows lie 1 ms apart, so no two share a time and the last is 1,700,000,199,999.
      last_ms = 1'700'000'000'000 + i;
      (void)statement->bind_all(fmt::format("r{}", i), last_ms, fmt::format("thread-{}", i % 97), body);
      (void)statement->run();
    }
    (void)lock->exec("COMMIT");
  }
};

// Built on the first call and shared by both benchmarks. Both call it before their timed loop, so
// filling the log is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_StatusUsage(benchmark::State& state) {
  auto& f = fixture();
  std::uint64_t citations = 0;
  for (auto _ : state) {
    auto usage = memory::status::citation_usage(*f.db, f.resources);
    if (!usage) state.SkipWithError(usage.error().c_str());
    citations = usage ? usage->citations : 0;
    benchmark::DoNotOptimize(citations);
  }
  state.counters["citations"] = static_cast<double>(citations);
  // Counts the whole table once per iteration, divided by wall time: 10 iterations in 2 s give
  // 1,000,000 rows per second.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusUsage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportCatchUp(benchmark::State& state) {
  auto& f = fixture();
  std::uint64_t scans = 0;
  for (auto _ : state) {
    std::error_code ec;
    // Dropping the saved state makes each iteration start from an empty cursor; otherwise later
    // iterations would find nothing left to scan. A file that is not there yet is no error here.
    fs::remove(memory::citation_report::state_path(f.data), ec);
    std::int64_t now = 1'800'000'000'000;
    scans = 0;
    // The cursor is read back from the saved state before each scan. At 5,000 rows per scan,
    // 200,000 rows take about 40 scans.
    while (memory::citation_report::load_state(f.data).cursor_ms < f.last_ms) {
      auto batch = memory::citation_report::build_report(*f.db, f.data, f.codex, now);
      ++scans;
      if (!batch) {
        state.SkipWithError(batch.error().c_str());
        break;
      }
      // A scan can succeed without yielding a batch, and then there is nothing to settle.
      if (*batch) (void)memory::citation_report::pending_batch(f.data, (*batch)->batch_id, now);
      // Moves the simulated clock on by the rescan interval, so the loop need not sleep between
      // scans.
      now += memory::citation_report::kRescanAfterMs;
    }
  }
  // The count restarts in each iteration, so this is the figure of the last one, not a sum.
  state.counters["scans"] = static_cast<double>(scans);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReportCatchUp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
