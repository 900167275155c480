/*
 * Checks how logged requests are gathered into sessions by thread id, and the sums behind them.
 * The fixture writes the same six rows before each test: three threads, a row with an empty thread
 * id and an imported row that must stay out. One group of tests reads them through list_sessions,
 * while the totals test calls sum_usage on a locked connection. Row ages are relative to now,
 * since they decide both the order and the time window.
 */
#include "usage/usage_sessions.hpp"

#include <gtest/gtest.h>

#include "usage_db.hpp"

namespace larkspan::usage_sessions {
namespace {

class UsageSessionsTest : public larkspan::testing::UsageDb {
 protected:
  void SetUp() override {
    // The base opens the database, which the inserts below need.
    UsageDb::SetUp();
    const auto now = larkspan::testing::unix_now();
    // With semantics 2 the input count is taken whole, so the 50 cache reads are not subtracted
    // from the 100 tokens.
    insert({.request_id = "t1-a",
            .provider_id = "relay",
            .model = "m,x",
            .input = 100,
            .output = 10,
            .cache_read = 50,
            .semantics = 2,
            .total_cost = "0.5",
            .created_at = now - 300,
            .thread_id = "t1",
            .turn_id = "u1",
            .project_dir = "/a"});
    // The newer row of t1, whose project directory the session shows. Its error text makes it a
    // failed request despite status 200.
    insert({.request_id = "t1-b",
            .provider_id = "codex-official",
            .model = "m",
            .input = 100,
            .total_cost = "0.25",
            .status = 200,
            .error = "boom",
            .created_at = now - 200,
            .thread_id = "t1",
            .turn_id = "u2",
            .project_dir = "/b"});
    insert({.request_id = "t2",
            .provider_id = "relay",
            .total_cost = "2",
            .status = 500,
            .created_at = now - 100,
            .thread_id = "t2"});
    insert({.request_id = "t3-old",
            .provider_id = "relay",
            .total_cost = "0.1",
            .created_at = now - 10'000,
            .thread_id = "t3"});
    // An empty thread id belongs to no session, so this row is reported as unattributed.
    insert({.request_id = "none",
            .provider_id = "relay",
            .total_cost = "1",
            .status = 200,
            .error = "",
            .created_at = now - 50,
            .thread_id = ""});
    // Carries thread t1 but comes from the session import. Were it counted, t1 would have three
    // requests and an official cost of 9.25.
    insert({.request_id = "session",
            .provider_id = "codex-official",
            .total_cost = "9",
            .created_at = now - 50,
            .source = "codex_session",
            .thread_id = "t1"});
  }
  UsageSessionList list(const UsageSessionListQuery& q) {
    auto l = list_sessions(*db, q);
    EXPECT_TRUE(l) << l.error().display();
    return l ? *l : UsageSessionList{};
  }
  static std::vector<std::string> threads(const UsageSessionList& l) {
    std::vector<std::string> out;
    for (const auto& i : l.items) out.push_back(i.thread_id);
    return out;
  }
};

TEST_F(UsageSessionsTest, OrderLimitAndWindow) {
  struct Case {
    UsageSessionListQuery query;
    std::vector<std::string> threads;
  };
  // The latest request decides the default order: t2 is 100 seconds old, t1 200 and t3 10,000. A
  // limit of 0 is raised to 1, and a negative window acts as none.
  const std::vector<Case> cases = {
      {{}, {"t2", "t1", "t3"}},
      {{.sort = "cost"}, {"t2", "t1", "t3"}},
      {{.sort = "Cost"}, {"t2", "t1", "t3"}},
      {{.limit = 0}, {"t2"}},
      {{.limit = 1000}, {"t2", "t1", "t3"}},
      {{.within_seconds = 1000}, {"t2", "t1"}},
      {{.within_seconds = -1}, {"t2", "t1", "t3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(threads(list(c.query)), c.threads) << record::to_compact(c.query);
  // By cost the order was the same as by time. With t2 down to 0.01 the two differ, so this shows
  // that the sort is applied.
  exec("UPDATE proxy_request_logs SET total_cost_usd = '0.01' WHERE request_id = 't2'");
  EXPECT_EQ(threads(list({.sort = "cost"})), (std::vector<std::string>{"t1", "t3", "t2"}));
}

TEST_F(UsageSessionsTest, ItemsUnattributedAndTotals) {
  const auto l = list({.limit = 1, .sort = "cost"});
  ASSERT_EQ(l.items.size(), 1u);
  const auto all = list({});
  // Second by time, after t2.
  const auto& t1 = all.items[1];
  EXPECT_EQ(t1.thread_id, "t1");
  EXPECT_EQ(t1.requests, 2u);
  EXPECT_EQ(t1.error_requests, 1u);
  EXPECT_EQ(t1.input_tokens, 200u);
  EXPECT_EQ(t1.cache_read_tokens, 50u);
  ASSERT_TRUE(t1.cache_hit_pct);
  // The two rows give 200 input tokens and 50 cache reads, so the rate is 50 / 250, or 20 percent.
  EXPECT_DOUBLE_EQ(*t1.cache_hit_pct, 50.0 * 100.0 / 250.0);
  EXPECT_EQ(t1.paid_cost_usd, "0.500000");
  EXPECT_EQ(t1.official_cost_usd, "0.250000");
  EXPECT_EQ(t1.project_dir, "/b");
  EXPECT_EQ(t1.models, (std::vector<std::string>{"m", "x", "m"}));  // "m,x" is split at its comma
  EXPECT_EQ(t1.providers.size(), 2u);
  EXPECT_FALSE(t1.thread_name);
  EXPECT_EQ(all.items[0].error_requests, 1u);
  EXPECT_EQ(record::to_compact(l.unattributed),
            R"({"requests":1,"paidCostUsd":"1.000000","officialCostUsd":"0.000000"})");
  // The totals ignore the limit of 1 and include the unattributed row: 0.5 + 2 + 0.1 + 1 = 3.6.
  EXPECT_EQ(l.total_paid_cost_usd, "3.600000");
  EXPECT_EQ(l.total_official_cost_usd, "0.250000");
}

TEST_F(UsageSessionsTest, TotalsQueryBindsItsValues) {
  // sum_usage takes the connection itself, so the test holds the lock for as long as it uses it.
  auto lock = db->lock();
  auto turn =
      sum_usage(lock.conn(), "thread_id = ?1 AND turn_id = ?2", {std::string("t1"), std::string("u1")});
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->requests, 1u);
  EXPECT_EQ(turn->total_cost_usd, "0.500000");
  auto thread = sum_usage(lock.conn(), "thread_id = ?1", {std::string("t1")});
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->requests, 2u);
  EXPECT_EQ(thread->official_cost_usd, "0.250000");
  // The quotes stay part of the bound value, so no row matches. Without tokens there is no hit
  // rate either.
  auto hostile = sum_usage(lock.conn(), "thread_id = ?1", {std::string("t1' OR '1'='1")});
  ASSERT_TRUE(hostile);
  EXPECT_EQ(hostile->requests, 0u);
  EXPECT_FALSE(hostile->cache_hit_pct);
}

}  // namespace
}  // namespace larkspan::usage_sessions
