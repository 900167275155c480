// The usage views on a database of 1,000,000 request-log rows and 1,000,000
// access-log rows (built once in a temporary folder): the usage overview with an
// empty query, the first and a deep page of the request log, and an access-log
// text search. Prints the median of several runs of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "database/database.hpp"
#include "usage/access_log_view.hpp"
#include "usage/request_log_view.hpp"
#include "usage/usage_overview.hpp"

using namespace larkspan;

namespace {

constexpr int kRows = 1'000'000;

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void check(const AppResult<void>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "lk-bench-usage-views";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = database::open_database_at(dir / "lk-dev.db");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  auto db = *opened;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  {
    auto lock = db->lock();
    const auto fill_start = std::chrono::steady_clock::now();
    check(lock->exec("BEGIN"));
    check(lock->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
        ") INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, output_tokens, "
        "cache_read_tokens, total_cost_usd, latency_ms, status_code, created_at, thread_id, data_source) SELECT "
        "printf('req-%07d', i), 'p' || (i % 7), 'codex', 'gpt-5-' || (i % 13), 1000 + i % 500, 100 + i % 50, i % 400, "
        "printf('%.6f', (i % 1000) / 100000.0), 100, CASE WHEN i % 50 = 0 THEN 500 ELSE 200 END, " +
        std::to_string(now) + " - (i * 2), 'thread-' || (i % 5000), CASE WHEN i % 20 = 0 THEN 'codex_session' ELSE "
        "'proxy' END FROM n"));
    check(lock->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
        ") INSERT INTO proxy_access_logs (request_id, created_at_ms, method, path, auth_source, status_code, "
        "headers_ms, provider_id, request_model, user_agent, thread_id) SELECT printf('acc-%07d', i), (" +
        std::to_string(now) + " - i * 2) * 1000, 'POST', '/v1/responses', 'route', 200, 5, 'p' || (i % 7), "
        "'gpt-5-' || (i % 13), 'codex_cli_rs/0.' || (i % 90), 'thread-' || (i % 5000) FROM n"));
    check(lock->exec("COMMIT"));
    check(lock->exec("ANALYZE"));
    std::printf("fixture: %d request-log rows and %d access-log rows in %.1f s\n", kRows, kRows,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count());
  }
  const double overview = median_ms(5, [&] {
    auto o = services::usage_overview::query_overview(*db, {});
    if (!o) std::fprintf(stderr, "%s\n", o.error().display().c_str());
  });
  const double overview_week = median_ms(5, [&] {
    auto o = services::usage_overview::query_overview(*db, {.within_seconds = 7 * 86'400});
    if (!o) std::fprintf(stderr, "%s\n", o.error().display().c_str());
  });
  const double first_page = median_ms(20, [&] {
    auto p = services::request_log_view::list_request_logs(*db, {.limit = 50, .before_created_at = now,
                                                                 .before_request_id = "zzz"});
    if (!p) std::fprintf(stderr, "%s\n", p.error().display().c_str());
  });
  const double deep_page = median_ms(20, [&] {
    auto p = services::request_log_view::list_request_logs(
        *db, {.limit = 50, .before_created_at = now - 1'500'000, .before_request_id = "req-0750000"});
    if (!p) std::fprintf(stderr, "%s\n", p.error().display().c_str());
  });
  const double search = median_ms(5, [&] {
    auto p = services::access_log_view::list_access_logs(*db, {.text_query = "codex_cli_rs/0.89"});
    if (!p) std::fprintf(stderr, "%s\n", p.error().display().c_str());
  });
  const double search_rare = median_ms(5, [&] {
    auto p = services::access_log_view::list_access_logs(*db, {.text_query = "no-such-text"});
    if (!p) std::fprintf(stderr, "%s\n", p.error().display().c_str());
  });
  std::printf("usage_overview_get (empty query, all rows):   %8.1f ms (target 200 ms)\n", overview);
  std::printf("usage_overview_get (last 7 days):            %8.1f ms\n", overview_week);
  std::printf("request_logs_list page (newest 50):          %8.2f ms (target 20 ms)\n", first_page);
  std::printf("request_logs_list page (keyset at 750,000):  %8.2f ms (target 20 ms)\n", deep_page);
  std::printf("access_logs_list text search (50 hits):      %8.1f ms\n", search);
  std::printf("access_logs_list text search (no hit):       %8.1f ms\n", search_rare);
  db.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
