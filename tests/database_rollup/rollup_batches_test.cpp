// The roll-up of a large request log in batches: the same roll-up rows as folding
// everything in one transaction, the same totals after a stop or a crash between
// batches, and a concurrent writer that gets the lock between batches.
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "database/dao/usage_rollup.hpp"
#include "database/db_test_support.hpp"
#include "database/usage_sql.hpp"

namespace larkspan::database::testing {
namespace {

namespace ur = dao::usage_rollup;
using Clock = std::chrono::steady_clock;

// The roll-up as one transaction: every row before the cutoff folded by one statement and
// deleted by another. The reference the batched roll-up must match.
void rollup_in_one_transaction(Connection& conn, std::int64_t cutoff) {
  const std::string sql = fmt::format(
      "INSERT OR REPLACE INTO usage_daily_rollups (date, app_type, provider_id, model, request_model, "
      "pricing_model, request_count, success_count, input_tokens, output_tokens, cache_read_tokens, "
      "cache_creation_tokens, input_token_semantics, total_cost_usd, avg_latency_ms) "
      "SELECT agg.d, agg.a, agg.p, agg.m, agg.rm, agg.pm, COALESCE(old.request_count, 0) + agg.new_req, "
      "COALESCE(old.success_count, 0) + agg.new_succ, COALESCE({1}, 0) + agg.new_in, "
      "COALESCE(old.output_tokens, 0) + agg.new_out, COALESCE(old.cache_read_tokens, 0) + agg.new_cr, "
      "COALESCE(old.cache_creation_tokens, 0) + agg.new_cc, 2, "
      "CAST(ROUND(COALESCE(CAST(old.total_cost_usd AS REAL), 0) + agg.new_cost, 10) AS TEXT), "
      "CASE WHEN COALESCE(old.request_count, 0) + agg.new_req > 0 THEN CAST((COALESCE(old.avg_latency_ms, 0) "
      "* COALESCE(old.request_count, 0) + agg.new_lat * agg.new_req) / (COALESCE(old.request_count, 0) + "
      "agg.new_req) AS INTEGER) ELSE 0 END "
      "FROM (SELECT date(l.created_at, 'unixepoch', 'localtime') AS d, l.app_type AS a, l.provider_id AS p, "
      "l.model AS m, COALESCE(l.request_model, '') AS rm, COALESCE(l.pricing_model, '') AS pm, "
      "COUNT(*) AS new_req, "
      "COALESCE(SUM(CASE WHEN l.status_code >= 200 AND l.status_code < 300 THEN 1 ELSE 0 END), 0) AS "
      "new_succ, COALESCE(SUM({0}), 0) AS new_in, COALESCE(SUM(l.output_tokens), 0) AS new_out, "
      "COALESCE(SUM(l.cache_read_tokens), 0) AS new_cr, COALESCE(SUM(l.cache_creation_tokens), 0) AS new_cc, "
      "COALESCE(SUM(CAST(l.total_cost_usd AS REAL)), 0) AS new_cost, COALESCE(AVG(l.latency_ms), 0) AS "
      "new_lat FROM proxy_request_logs l WHERE l.created_at < {3} AND {2} GROUP BY d, a, p, m, rm, pm) agg "
      "LEFT JOIN usage_daily_rollups old ON old.date = agg.d AND old.app_type = agg.a AND old.provider_id = "
      "agg.p AND old.model = agg.m AND old.request_model = agg.rm AND old.pricing_model = agg.pm",
      usage_sql::fresh_input_tokens_sql("l"), usage_sql::fresh_input_tokens_sql("old"),
      usage_sql::session_dedup_sql(), cutoff);
  exec(conn, "BEGIN");
  exec(conn, sql);
  exec(conn, fmt::format("DELETE FROM proxy_request_logs WHERE created_at < {}", cutoff));
  exec(conn, "COMMIT");
}

// A log of `rows` proxy rows 25 s apart, all past the retention, over mixed days, apps,
// providers, models, status codes, token semantics and costs; session-log copies of some
// of them 5 minutes before or after (duplicates, dropped uncounted) and session rows that
// match nothing (counted); roll-up rows from an earlier run for some of the keys; and a
// few recent rows that stay.
void fill_log(Database& db, int rows) {
  const std::int64_t now = std::time(nullptr);
  const std::int64_t first = now - 40 * 86'400 - std::int64_t{rows} * 25;
  exec(db,
       fmt::format(
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
           "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
           "pricing_model, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
           "input_token_semantics, total_cost_usd, latency_ms, status_code, created_at, data_source, "
           "thread_id) "
           "SELECT 'r' || i, 'p' || (i % 4), CASE i % 3 WHEN 0 THEN 'claude' WHEN 1 THEN 'codex' ELSE "
           "'gemini' END, CASE i % 5 WHEN 0 THEN 'unknown' ELSE 'm' || (i % 2) END, CASE i % 7 WHEN 0 "
           "THEN NULL WHEN 1 THEN '' ELSE 'rm' || (i % 2) END, CASE i % 11 WHEN 0 THEN NULL ELSE 'pm' "
           "END, 100 + i % 1000, i % 500, i % 150, i % 13, i % 3, printf('%.7f', (i % 997) * 0.0000137), "
           "50 + (i * 7) % 3000, CASE i % 9 WHEN 0 THEN 199 WHEN 1 THEN 300 WHEN 2 THEN 500 WHEN 3 THEN "
           "299 ELSE 200 END, {1} + i * 25, 'proxy', CASE WHEN i % 4 = 0 THEN NULL ELSE 't' || (i % 6) END "
           "FROM n",
           rows, first));
  exec(db,
       "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
       "input_tokens, "
       "output_tokens, cache_read_tokens, cache_creation_tokens, input_token_semantics, total_cost_usd, "
       "latency_ms, status_code, created_at, data_source, thread_id) "
       "SELECT 's' || request_id, provider_id, app_type, model, request_model, input_tokens, "
       "output_tokens + ((rowid / 10) % 5 = 0), cache_read_tokens, cache_creation_tokens, "
       "input_token_semantics, "
       "'0.25', 40, 200, created_at + CASE (rowid / 10) % 2 WHEN 0 THEN 300 ELSE -300 END, 'codex_session', "
       "thread_id "
       "FROM proxy_request_logs WHERE rowid % 10 = 3 AND status_code BETWEEN 200 AND 299");
  exec(db,
       "INSERT INTO usage_daily_rollups (date, app_type, provider_id, model, request_model, pricing_model, "
       "request_count, success_count, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
       "input_token_semantics, total_cost_usd, avg_latency_ms) "
       "SELECT DISTINCT date(created_at, 'unixepoch', 'localtime'), app_type, provider_id, model, "
       "COALESCE(request_model, ''), COALESCE(pricing_model, ''), 17, 11, 900, 300, 200, 5, 0, '1.2345678', "
       "333 "
       "FROM proxy_request_logs WHERE rowid % 97 = 0");
  exec(db,
       fmt::format("INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, "
                   "status_code, created_at) SELECT 'fresh' || rowid, 'p0', 'codex', 'm0', 10, 200, {} FROM "
                   "proxy_request_logs WHERE rowid <= 50",
                   now - 86'400));
}

std::string rollup_rows(Connection& c) {
  return query_text(
      c,
      "SELECT COALESCE(group_concat(line, char(10)), '') FROM (SELECT date || '|' || app_type || '|' "
      "|| provider_id || '|' || model || '|' || request_model || '|' || pricing_model || '|' || "
      "request_count || '|' || success_count || '|' || input_tokens || '|' || output_tokens || '|' "
      "|| cache_read_tokens || '|' || cache_creation_tokens || '|' || input_token_semantics || '|' "
      "|| total_cost_usd || '|' || avg_latency_ms AS line FROM usage_daily_rollups ORDER BY line)");
}

std::string remaining_logs(Connection& c) {
  return query_text(c,
                    "SELECT COALESCE(group_concat(request_id), '') FROM (SELECT request_id FROM "
                    "proxy_request_logs ORDER BY request_id)");
}

class RollupBatchesTest : public DbTest {
 protected:
  static constexpr int kRows = 120'000;  // a few hundred batches

  std::filesystem::path reference_path() const { return home.data_dir() / "reference.db"; }

  // Fills the log, copies the file and rolls the copy up in one transaction.
  std::shared_ptr<Database> prepare(int rows = kRows) {
    auto db = open();
    fill_log(*db, rows);
    exec(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
    std::filesystem::copy_file(db_path(), reference_path());
    auto reference = Connection::open(reference_path());
    EXPECT_TRUE(reference);
    rows_before_ = query_int(*reference, "SELECT COUNT(*) FROM proxy_request_logs");
    rollup_in_one_transaction(*reference, ur::rollup_cutoff(std::time(nullptr), 30).value());
    expected_rollups_ = rollup_rows(*reference);
    expected_logs_ = remaining_logs(*reference);
    expected_deleted_ = rows_before_ - query_int(*reference, "SELECT COUNT(*) FROM proxy_request_logs");
    return db;
  }

  void expect_reference_result(Database& db) {
    auto lock = db.lock();
    EXPECT_EQ(rollup_rows(lock.conn()), expected_rollups_);
    EXPECT_EQ(remaining_logs(lock.conn()), expected_logs_);
    EXPECT_EQ(
        query_int(lock.conn(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'usage_rollup_progress'"), 0);
  }

  std::int64_t rows_before_ = 0;
  std::int64_t expected_deleted_ = 0;
  std::string expected_rollups_;
  std::string expected_logs_;
};

TEST_F(RollupBatchesTest, BatchedRollupEqualsTheOneTransactionResult) {
  auto db = prepare();
  ASSERT_GT(expected_deleted_, 25 * 5000);                        // more rows than 25 of the largest batches
  ASSERT_NE(expected_rollups_.find("|0.25"), std::string::npos);  // unmatched session rows are counted
  EXPECT_EQ(ur::rollup_and_prune(*db, 30).value(), static_cast<std::uint64_t>(expected_deleted_));
  expect_reference_result(*db);
}

// A run stopped between batches (the program exits) and finished at the next start folds
// every row once: same roll-up rows, same averages.
TEST_F(RollupBatchesTest, StopBetweenBatchesAndRestartGivesTheSameTotals) {
  struct Case {
    int batches_before_stop;
  };
  for (const Case c : {Case{1}, Case{9}}) {
    SCOPED_TRACE(c.batches_before_stop);
    std::filesystem::remove_all(home.data_dir());
    prepare(60'000);
    std::uint64_t deleted = 0;
    {
      // The exit flag is read twice before the first batch and once after each.
      auto checks = std::make_shared<int>(0);
      Collaborators stopping;
      stopping.app_exiting = [checks, stop_at = c.batches_before_stop + 2] { return ++*checks > stop_at; };
      auto db = open_database_at(db_path(), stopping).value();
      deleted += ur::rollup_and_prune(*db, 30).value();
      EXPECT_GT(deleted, 0u);
      EXPECT_LT(deleted, static_cast<std::uint64_t>(expected_deleted_));
    }
    auto db = open();
    deleted += ur::rollup_and_prune(*db, 30).value();
    EXPECT_EQ(deleted, static_cast<std::uint64_t>(expected_deleted_));
    expect_reference_result(*db);
  }
}

// The roll-up process is killed while it works (inside a batch or between two); the next
// start finishes it with the same totals.
TEST_F(RollupBatchesTest, KilledRollupIsFinishedByTheNextStart) {
  prepare().reset();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = open_database_at(db_path());
    if (db) (void)ur::rollup_and_prune(**db, 30);
    _exit(0);
  }
  {
    auto watcher = Connection::open_read_only(db_path());
    ASSERT_TRUE(watcher);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      auto left = watcher->query_int("SELECT COUNT(*) FROM proxy_request_logs");
      if (left && *left < rows_before_ - 5000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto db = open();
  const auto left_before = query_int(*db, "SELECT COUNT(*) FROM proxy_request_logs");
  EXPECT_LT(left_before, rows_before_);  // the killed run got somewhere
  (void)ur::rollup_and_prune(*db, 30).value();
  expect_reference_result(*db);
}

// What each transaction on the handle's one connection did: the request-log rows it deleted
// and the writer's rows it inserted, in commit order.
class TransactionLog {
 public:
  struct Commit {
    std::int64_t deleted = 0;
    std::int64_t live_inserted = 0;
  };

  explicit TransactionLog(Database& db) : db_(db) {
    auto lock = db_.lock();
    sqlite3_update_hook(lock->raw(), &TransactionLog::on_update, this);
    sqlite3_commit_hook(lock->raw(), &TransactionLog::on_commit, this);
    sqlite3_rollback_hook(lock->raw(), &TransactionLog::on_rollback, this);
  }
  ~TransactionLog() {
    auto lock = db_.lock();
    sqlite3_update_hook(lock->raw(), nullptr, nullptr);
    sqlite3_commit_hook(lock->raw(), nullptr, nullptr);
    sqlite3_rollback_hook(lock->raw(), nullptr, nullptr);
  }
  TransactionLog(const TransactionLog&) = delete;
  TransactionLog& operator=(const TransactionLog&) = delete;

  /// Rows of the log at or above this rowid are the writer's.
  void set_live_from(std::int64_t rowid) { live_from_ = rowid; }
  std::vector<Commit> commits() const {
    std::lock_guard lock(mutex_);
    return commits_;
  }

 private:
  static void on_update(void* self, int op, const char*, const char* table, sqlite3_int64 rowid) {
    auto& log = *static_cast<TransactionLog*>(self);
    if (std::string_view(table) != "proxy_request_logs") return;
    std::lock_guard lock(log.mutex_);
    if (op == SQLITE_DELETE) ++log.pending_.deleted;
    if (op == SQLITE_INSERT && rowid >= log.live_from_) ++log.pending_.live_inserted;
  }
  static int on_commit(void* self) {
    auto& log = *static_cast<TransactionLog*>(self);
    std::lock_guard lock(log.mutex_);
    if (log.pending_.deleted > 0 || log.pending_.live_inserted > 0) log.commits_.push_back(log.pending_);
    log.pending_ = {};
    return 0;
  }
  static void on_rollback(void* self) {
    auto& log = *static_cast<TransactionLog*>(self);
    std::lock_guard lock(log.mutex_);
    log.pending_ = {};
  }

  Database& db_;
  mutable std::mutex mutex_;
  std::int64_t live_from_ = std::numeric_limits<std::int64_t>::max();
  Commit pending_;
  std::vector<Commit> commits_;
};

// A writer that wants the lock while the roll-up runs gets it between two batches: no
// transaction deletes more than one batch of rows, none mixes the writer's row into a batch,
// and the writer's rows are committed while batches are still to come. Its rows (recent ones)
// stay in the log. How long the writer waits is measured by the roll-up bench.
TEST_F(RollupBatchesTest, AWriterGetsTheLockBetweenBatches) {
  auto db = prepare();
  TransactionLog transactions(*db);
  transactions.set_live_from(query_int(*db, "SELECT MAX(rowid) + 1 FROM proxy_request_logs"));
  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    const std::int64_t now = std::time(nullptr);
    for (int i = 0; !done.load(); ++i) {
      {
        auto lock = db->lock();
        auto stmt = lock->prepare(
            "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, "
            "status_code, created_at) VALUES (?1, 'p0', 'codex', 'm0', 5, 200, ?2)");
        if (!stmt || !stmt->bind_all("live" + std::to_string(i), now) || !stmt->run()) return;
      }
      ++writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_EQ(ur::rollup_and_prune(*db, 30).value(), static_cast<std::uint64_t>(expected_deleted_));
  done = true;
  writer.join();

  const auto commits = transactions.commits();
  std::vector<std::size_t> batches;
  std::int64_t deleted = 0;
  for (std::size_t i = 0; i < commits.size(); ++i) {
    if (commits[i].deleted == 0) continue;
    batches.push_back(i);
    deleted += commits[i].deleted;
    EXPECT_LE(commits[i].deleted, 5000) << "transaction " << i;
    EXPECT_EQ(commits[i].live_inserted, 0) << "the writer's row went into batch " << i;
  }
  EXPECT_EQ(deleted, expected_deleted_);
  ASSERT_GE(batches.size(), static_cast<std::size_t>(expected_deleted_ / 5000));
  // Writer rows committed after the first batch and before the last: the lock was let go
  // between batches and the writer's statement ran there.
  std::int64_t between = 0;
  for (std::size_t i = batches.front() + 1; i < batches.back(); ++i) between += commits[i].live_inserted;
  EXPECT_GT(between, 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM proxy_request_logs WHERE request_id LIKE 'live%'"),
            writes.load());
  EXPECT_EQ(rollup_rows(db->lock().conn()), expected_rollups_);
}

}  // namespace
}  // namespace larkspan::database::testing
