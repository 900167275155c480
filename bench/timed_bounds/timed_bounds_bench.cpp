// Speed figures that depend on the machine, so the tests check only what the code controls:
// - Roll-up: 120,000 request-log rows past the retention rolled up in batches while a writer
//   inserts a row every 2 ms; the longest and median wait of the writer for the lock (the aim:
//   well under 50 ms), the whole roll-up's time, and one transaction over the same rows.
// - Request-part memo: a body of 50,000 input items read twice through the memo (longer than
//   it holds); each pass should take well under 100 ms (a search of the whole memo per part
//   made it a quarter of a second).
// Prints the median and the slowest of several runs of each.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database/dao/usage_rollup.hpp"
#include "database/database.hpp"
#include "proxy/core/request_part_memo.hpp"

using namespace larkspan;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* name, std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  std::printf("%-44s median %9.2f ms   slowest %9.2f ms\n", name, runs[runs.size() / 2], runs.back());
}

bool exec(database::Database& db, const std::string& sql) {
  auto lock = db.lock();
  auto ok = lock->exec(sql);
  if (!ok) std::fprintf(stderr, "%s: %s\n", sql.c_str(), ok.error().message.c_str());
  return ok.has_value();
}

// Rows 25 s apart, 40 days old and more, over a few apps, providers and models.
std::string fill_log(int rows) {
  const std::int64_t first = std::time(nullptr) - 40 * 86'400 - std::int64_t{rows} * 25;
  return fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
      "output_tokens, total_cost_usd, latency_ms, status_code, created_at, data_source) "
      "SELECT 'r' || i, 'p' || (i % 4), CASE i % 3 WHEN 0 THEN 'claude' WHEN 1 THEN 'codex' ELSE "
      "'gemini' END, 'm' || (i % 5), 100 + i % 1000, i % 500, printf('%.7f', (i % 997) * 0.0000137), "
      "50 + (i * 7) % 3000, 200, {1} + i * 25, 'proxy' FROM n",
      rows, first);
}

struct RollupRun {
  double longest_wait_ms = 0;
  double median_wait_ms = 0;
  double rollup_ms = 0;
};

RollupRun rollup_with_a_writer(const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto db = database::open_database_at(folder / "lk-bench.db").value();
  exec(*db, fill_log(120'000));
  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::thread writer([&] {
    const std::int64_t now = std::time(nullptr);
    for (int i = 0; !done.load(); ++i) {
      const auto asked = Clock::now();
      {
        auto lock = db->lock();
        auto stmt = lock->prepare(
            "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, "
            "status_code, created_at) VALUES (?1, 'p0', 'codex', 'm0', 5, 200, ?2)");
        if (!stmt || !stmt->bind_all("live" + std::to_string(i), now) || !stmt->run()) return;
      }
      waits.push_back(ms(Clock::now() - asked));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto started = Clock::now();
  (void)database::dao::usage_rollup::rollup_and_prune(*db, 30);
  RollupRun run;
  run.rollup_ms = ms(Clock::now() - started);
  done = true;
  writer.join();
  std::sort(waits.begin(), waits.end());
  if (!waits.empty()) {
    run.longest_wait_ms = waits.back();
    run.median_wait_ms = waits[waits.size() / 2];
  }
  return run;
}

double rollup_in_one_transaction(const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto db = database::open_database_at(folder / "lk-bench.db").value();
  exec(*db, fill_log(120'000));
  const auto cutoff = database::dao::usage_rollup::rollup_cutoff(std::time(nullptr), 30).value();
  const auto started = Clock::now();
  exec(*db, "BEGIN");
  exec(*db, fmt::format("INSERT OR REPLACE INTO usage_daily_rollups (date, app_type, provider_id, model, "
                        "request_model, pricing_model, request_count, success_count, input_tokens, "
                        "output_tokens, cache_read_tokens, cache_creation_tokens, input_token_semantics, "
                        "total_cost_usd, avg_latency_ms) SELECT date(created_at, 'unixepoch', 'localtime'), "
                        "app_type, provider_id, model, '', '', COUNT(*), COUNT(*), SUM(input_tokens), "
                        "SUM(output_tokens), 0, 0, 2, CAST(SUM(CAST(total_cost_usd AS REAL)) AS TEXT), "
                        "CAST(AVG(latency_ms) AS INTEGER) FROM proxy_request_logs WHERE created_at < {0} "
                        "GROUP BY 1, 2, 3, 4",
                        cutoff));
  exec(*db, fmt::format("DELETE FROM proxy_request_logs WHERE created_at < {}", cutoff));
  exec(*db, "COMMIT");
  return ms(Clock::now() - started);
}

double memo_pass() {
  using proxy::RequestPartFacts;
  using proxy::RequestPartKind;
  using proxy::RequestPartMemo;
  static const std::vector<std::string> parts = [] {
    std::vector<std::string> made;
    for (int i = 0; i < 50'000; ++i)
      made.push_back(R"({"type":"message","role":"user","content":")" + std::to_string(i) +
                     R"(: the words of one turn of the user"})");
    return made;
  }();
  RequestPartMemo memo;
  const auto started = Clock::now();
  for (int body = 0; body < 2; ++body) {
    memo.begin_body();
    for (const auto& bytes : parts) {
      if (memo.find(RequestPartKind::InputItem, bytes)) continue;
      RequestPartFacts facts;
      (void)memo.keep(RequestPartKind::InputItem, bytes, facts);
    }
  }
  return ms(Clock::now() - started);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/lk-bench-bounds-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return 1;
  const std::filesystem::path home(made);
  ::setenv("LARKSPAN_TEST_HOME", made, 1);
  spdlog::set_level(spdlog::level::off);

  std::vector<double> longest, median, batched, whole, memo;
  for (int run = 0; run < 5; ++run) {
    const auto r = rollup_with_a_writer(home / "rollup");
    longest.push_back(r.longest_wait_ms);
    median.push_back(r.median_wait_ms);
    batched.push_back(r.rollup_ms);
    whole.push_back(rollup_in_one_transaction(home / "whole"));
  }
  for (int run = 0; run < 9; ++run) memo.push_back(memo_pass());
  report("roll-up: longest writer wait (aim < 50 ms)", longest);
  report("roll-up: median writer wait", median);
  report("roll-up: batched, 120,000 rows", batched);
  report("roll-up: one transaction, 120,000 rows", whole);
  report("memo: 50,000 parts twice (aim < 100 ms)", memo);
  std::filesystem::remove_all(home);
  return 0;
}
