// The request log's running totals per thread and turn, as the turn-cost notice reads them:
// after any mix of rows written by the logger, rows the roll-up deletes, costs the back-fill
// changes, rows another connection commits and batches that are rolled back, they equal the
// sums over the stored rows; and a turn end no longer reads the thread's rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "database/dao/queries.hpp"
#include "database/request_log_totals.hpp"
#include "database/request_writes.hpp"
#include "proxy/usage/logger/logger.hpp"
#include "proxy/usage/turn_notify/turn_notify.hpp"
#include "proxy/usage/usage_stats/usage_totals.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"
#include "support/write_queue_hold.hpp"

using namespace larkspan;
using namespace larkspan::proxy::usage;

namespace {

constexpr const char* kThread = "0190a5c3-1111-4222-8333-444455556666";
constexpr const char* kOtherThread = "0190a5c3-2222-4222-8333-444455556666";

class RunningTotalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened);
    db = *opened;
  }
  logger::UsageLogRow row(const char* thread, std::optional<std::string> turn, const char* cost) {
    logger::UsageLogRow r;
    r.request_id = "r" + std::to_string(++rows_made);
    r.provider_id = rows_made % 3 == 0 ? "codex-official" : "p1";
    r.app_type = rows_made % 2 == 0 ? "codex" : "claude";
    r.model = "m";
    if (thread != nullptr) r.turn.thread_id = thread;
    r.turn.turn_id = std::move(turn);
    r.usage.input_tokens = 100 + static_cast<std::uint32_t>(rows_made);
    r.usage.cache_read_tokens = 40;
    r.usage.output_tokens = 7;
    UsageCosts c;
    c.total = Decimal::parse(cost).value();
    r.costs = c;
    return r;
  }
  void insert(const char* thread, std::optional<std::string> turn, const char* cost = "0.0125") {
    ASSERT_TRUE(logger::insert_usage_row(*db, row(thread, std::move(turn), cost)));
  }
  void exec(const std::string& sql) {
    auto lock = db->lock();
    ASSERT_TRUE(lock->exec(sql)) << sql;
  }

  /// The sums over the stored rows, shown as the totals show them.
  services::usage_stats::UsageTotals summed(const char* thread, const char* turn) {
    namespace q = database::dao::queries;
    std::vector<q::SqlValue> params{std::string(thread)};
    if (turn != nullptr) params.emplace_back(std::string(turn));
    auto lock = db->lock();
    auto sums = q::usage_totals(
        lock.conn(), turn != nullptr ? "thread_id = ?1 AND turn_id = ?2" : "thread_id = ?1", params);
    EXPECT_TRUE(sums);
    services::usage_stats::UsageTotals t;
    t.request_count = sums->request_count;
    t.cost_usd = fmt::format("{:.6f}", sums->total_cost_usd);
    t.official_cost_usd = fmt::format("{:.6f}", sums->official_cost_usd);
    t.input_tokens = sums->input_tokens;
    t.cache_read_tokens = sums->cache_read_tokens;
    t.output_tokens = sums->output_tokens;
    t.cache_hit_pct = sums->cache_hit_pct();
    return t;
  }

  void expect_sums(const char* thread, const char* turn, const std::string& when) {
    auto kept = turn != nullptr ? services::usage_stats::turn_cost(*db, thread, turn)
                                : services::usage_stats::thread_cost(*db, thread);
    ASSERT_TRUE(kept) << when;
    const auto sums = summed(thread, turn);
    const std::string what = when + " (" + thread + (turn != nullptr ? std::string(" / ") + turn : "") + ")";
    EXPECT_EQ(kept->request_count, sums.request_count) << what;
    EXPECT_EQ(kept->cost_usd, sums.cost_usd) << what;
    EXPECT_EQ(kept->official_cost_usd, sums.official_cost_usd) << what;
    EXPECT_EQ(kept->input_tokens, sums.input_tokens) << what;
    EXPECT_EQ(kept->cache_read_tokens, sums.cache_read_tokens) << what;
    EXPECT_EQ(kept->output_tokens, sums.output_tokens) << what;
    EXPECT_EQ(kept->cache_hit_pct.has_value(), sums.cache_hit_pct.has_value()) << what;
    if (kept->cache_hit_pct && sums.cache_hit_pct) {
      EXPECT_DOUBLE_EQ(*kept->cache_hit_pct, *sums.cache_hit_pct) << what;
    }
  }

  void expect_all_sums(const std::string& when) {
    for (const char* thread : {kThread, kOtherThread}) {
      expect_sums(thread, nullptr, when);
      for (const char* turn : {"t1", "t2", "t3", "t-none"}) expect_sums(thread, turn, when);
    }
  }

  larkspan::testing::TempHome home;
  std::shared_ptr<database::Database> db;
  int rows_made = 0;
};

}  // namespace

TEST_F(RunningTotalsTest, FollowTheStoredRowsThroughEveryKindOfChange) {
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"rows before the first question",
       [&] {
         for (int i = 0; i < 5; ++i) insert(kThread, "t1");
         insert(kThread, "t2", "0.5");
         insert(kOtherThread, "t1");
       }},
      {"rows of a kept turn, a new turn, an older turn, no turn, no thread",
       [&] {
         insert(kThread, "t2", "0.25");
         insert(kThread, "t3", "0.001");
         insert(kThread, "t1");
         insert(kThread, std::nullopt);
         insert(nullptr, "t1");
         insert(kOtherThread, "t3", "1.5");
       }},
      {"the same reply recorded twice (stored once)",
       [&] {
         const auto twice = row(kThread, "t2", "0.25");
         ASSERT_TRUE(logger::insert_usage_row(*db, twice));
         ASSERT_TRUE(logger::insert_usage_row(*db, twice));
       }},
      {"rows the roll-up deletes", [&] { exec("DELETE FROM proxy_request_logs WHERE rowid IN (1, 6, 9)"); }},
      {"costs the back-fill writes",
       [&] { exec("UPDATE proxy_request_logs SET total_cost_usd = '0.75' WHERE rowid = 2"); }},
      {"a row another connection commits",
       [&] {
         auto other = database::Connection::open(db->path());
         ASSERT_TRUE(other);
         ASSERT_TRUE(other->exec(
             "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
             "total_cost_usd, latency_ms, status_code, created_at, thread_id, turn_id) VALUES ('foreign', "
             "'p1', "
             "'codex', 'm', 1000, '2.5', 1, 200, 1, '0190a5c3-1111-4222-8333-444455556666', 't3')"));
       }},
      {"rows of a batch that is rolled back",
       [&] {
         auto release = larkspan::testing::hold_the_write_queue();
         auto first = row(kThread, "t3", "3");
         auto second = row(kThread, "t1", "4");
         database::queue_write(
             db, [first](database::Database& store) { ASSERT_TRUE(logger::insert_usage_row(store, first)); });
         database::queue_write(db, [second](database::Database& store) {
           ASSERT_TRUE(logger::insert_usage_row(store, second));
           auto lock = store.lock();
           (void)lock->exec("ROLLBACK");  // a failure that ends the batch's transaction
         });
         release->set_value();
         larkspan::testing::run_on_runtime(database::write_in_background(db, [](database::Database&) {}));
       }},
      {"rows of a committed batch",
       [&] {
         auto release = larkspan::testing::hold_the_write_queue();
         for (int i = 0; i < 4; ++i) {
           auto r = row(i % 2 == 0 ? kThread : kOtherThread, i < 2 ? "t3" : "t2", "0.125");
           database::queue_write(
               db, [r](database::Database& store) { ASSERT_TRUE(logger::insert_usage_row(store, r)); });
         }
         release->set_value();
         larkspan::testing::run_on_runtime(database::write_in_background(db, [](database::Database&) {}));
       }},
      {"turns past the ones a thread keeps",
       [&] {
         for (int i = 0; i < 40; ++i) insert(kThread, "many-" + std::to_string(i));
         insert(kThread, "t1");
       }},
  };
  for (const auto& step : steps) {
    step.change();
    expect_all_sums(step.what);
    for (int i = 0; i < 40; i += 7) expect_sums(kThread, ("many-" + std::to_string(i)).c_str(), step.what);
  }
}

// At a turn end the notice reads the thread's and the turn's totals: once the thread has been
// read, a turn end costs a few statements' work whatever the rows the thread holds (summing
// them again took the writer from thousands of rows a second to a few).
TEST_F(RunningTotalsTest, ATurnEndDoesNotReadTheThreadsRows) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) INSERT INTO "
      "proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, total_cost_usd, "
      "latency_ms, "
      "status_code, created_at, thread_id, turn_id) SELECT 'old' || i, 'p1', 'codex', 'm', 100, '0.0125', 1, "
      "200, 1, '0190a5c3-1111-4222-8333-444455556666', 'turn-1' FROM n");
  std::uint64_t steps = 0;
  {
    auto lock = db->lock();
    sqlite3_progress_handler(
        lock->raw(), 10,
        [](void* count) {
          ++*static_cast<std::uint64_t*>(count);
          return 0;
        },
        &steps);
  }
  auto turn_end = [&](int n) {
    auto written = row(kThread, "turn-1", "0.0125");
    written.turn.request_kind = "turn";
    ASSERT_TRUE(logger::insert_usage_row(*db, written));
    steps = 0;
    auto event = turn_notify::turn_cost_event(*db, written, TurnEnd::Yes);
    ASSERT_TRUE(event) << n;
    EXPECT_EQ(event->session_requests, 20000u + static_cast<unsigned>(n)) << n;
  };
  turn_end(1);  // reads the thread once
  const auto first = steps * 10;
  for (int n = 2; n <= 6; ++n) {
    turn_end(n);
    EXPECT_LT(steps * 10, 2'000u) << "turn end " << n << " ran " << steps * 10
                                  << " instructions; the first, reading the thread, " << first;
  }
  auto lock = db->lock();
  sqlite3_progress_handler(lock->raw(), 0, nullptr, nullptr);
}

// A thread read again (its first question, or after a change the totals do not follow) is
// read on a connection of its own once the database lock is let go: the writer's batch asks
// for the figures after its commit and goes on at once, a reader holding the lock meanwhile
// does not hold the read up, and the figures are those of the rows stored when they were
// asked for, while the totals kept afterwards also count the rows committed during the read.
TEST_F(RunningTotalsTest, AThreadReadAgainIsReadWithoutTheDatabaseLock) {
  namespace running = database::request_log_totals;
  constexpr int kStored = 20'000;
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) INSERT INTO "
      "proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, total_cost_usd, "
      "latency_ms, status_code, created_at, thread_id, turn_id) SELECT 'old' || i, 'p1', 'codex', 'm', 100, "
      "'0.0125', 1, 200, 1, '{}', 'turn-1' FROM n",
      kStored, kThread));

  // The writer's batch: the turn end's figures are not read inside it.
  auto turn_end = row(kThread, "turn-1", "0.0125");
  turn_end.turn.request_kind = "turn";
  turn_notify::TurnCostStart start;
  larkspan::testing::run_on_runtime(database::write_in_background(db, [&](database::Database& store) {
    ASSERT_TRUE(logger::insert_usage_row(store, turn_end));
    auto lock = store.lock();
    database::after_commit(store, lock.conn(), [&] {
      start = turn_notify::begin_turn_cost_event(store, turn_end, TurnEnd::Yes);
    });
  }));
  ASSERT_FALSE(start.event);
  ASSERT_TRUE(start.finish) << "the thread's rows were read inside the writer's batch";

  // Rows committed after the figures were asked for, before they are read.
  for (int i = 0; i < 3; ++i) insert(kThread, i == 0 ? "turn-1" : "turn-2", "0.5");
  const auto later_sums = summed(kThread, nullptr);
  // A question meanwhile shares the read, with the rows committed up to it.
  std::optional<running::LaterRead> follower;
  {
    auto lock = db->lock();
    auto asked = running::figures_or_later(*db, lock.conn(), kThread, "turn-2");
    ASSERT_TRUE(std::holds_alternative<running::LaterRead>(asked));
    follower = std::get<running::LaterRead>(std::move(asked));
  }
  insert(kThread, "turn-2", "0.5");  // after both questions

  // The read runs while another thread holds the database lock.
  std::future<std::optional<turn_notify::TurnCostEvent>> read;
  {
    auto held = db->lock();
    read = std::async(std::launch::async, [&] { return start.finish(); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "the read waited for the database lock";
  }
  const auto event = read.get();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->session_requests, static_cast<std::uint64_t>(kStored) + 1);
  EXPECT_EQ(event->turn_requests, static_cast<std::uint64_t>(kStored) + 1);
  EXPECT_EQ(event->session_cost_usd, fmt::format("{:.6f}", 0.0125 * (kStored + 1)));
  const auto followed = follower->run();
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->thread.request_count, later_sums.request_count);
  ASSERT_TRUE(followed->turn);
  EXPECT_EQ(followed->turn->request_count, 2u);
  EXPECT_DOUBLE_EQ(followed->turn->total_cost_usd, 1.0);

  // From here on the thread is kept, the rows committed during the read counted.
  {
    auto lock = db->lock();
    auto kept = running::figures_or_later(*db, lock.conn(), kThread, "turn-2");
    ASSERT_TRUE(std::holds_alternative<running::ThreadFigures>(kept)) << "the thread was read again";
    EXPECT_EQ(std::get<running::ThreadFigures>(kept).thread.request_count, later_sums.request_count + 1);
  }
  expect_sums(kThread, nullptr, "after the read");
  expect_sums(kThread, "turn-1", "after the read");
  expect_sums(kThread, "turn-2", "after the read");

  // A change the totals do not follow while a read runs: it answers, but keeps nothing.
  exec("DELETE FROM proxy_request_logs WHERE rowid IN (1, 2)");
  std::optional<running::LaterRead> pending;
  {
    auto lock = db->lock();
    auto asked = running::figures_or_later(*db, lock.conn(), kThread, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<running::LaterRead>(asked));
    pending = std::get<running::LaterRead>(std::move(asked));
  }
  exec("UPDATE proxy_request_logs SET total_cost_usd = '2' WHERE rowid = 3");
  ASSERT_TRUE(pending->run());
  expect_sums(kThread, nullptr, "after a change during a read");
  expect_sums(kThread, "turn-1", "after a change during a read");
}
