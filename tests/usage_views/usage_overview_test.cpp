#include "usage/usage_overview.hpp"

#include <gtest/gtest.h>

#include "base/support/json_text.hpp"
#include "usage_db.hpp"

namespace larkspan::usage_overview {
namespace {

using request_log_view::RequestLogListQuery;

class UsageOverviewTest : public larkspan::testing::UsageDb {
 protected:
  UsageOverview overview(const RequestLogListQuery& q = {}) {
    auto o = query_overview(*db, q);
    EXPECT_TRUE(o) << o.error().display();
    return o ? *o : UsageOverview{};
  }
};

TEST_F(UsageOverviewTest, EmptyTableGivesTwentyFiveHourlyBucketsAndZeroFigures) {
  const auto o = overview();
  EXPECT_EQ(o.trend.size(), 25u);
  EXPECT_EQ(o.interval_seconds, 3600);
  const auto json = to_json(o);
  const auto& summary = json.at("summary");
  EXPECT_EQ(summary.at("estimatedCostUsd"), "0");
  EXPECT_EQ(summary.at("officialCostUsd"), "0");
  EXPECT_TRUE(summary.at("cacheHitRate").is_null());
  EXPECT_TRUE(json.at("providers").as_array().empty());
  EXPECT_EQ(json_text::compact(json.at("sync")), R"({"files":0,"records":0})");
  const auto now = larkspan::testing::unix_now();
  EXPECT_NEAR(static_cast<double>(o.trend.front().start_at), static_cast<double>(now - 86'400), 5);
}

TEST_F(UsageOverviewTest, BucketSizeFollowsTheWindow) {
  struct Case {
    std::int64_t within;
    std::size_t buckets;
    std::int64_t interval;
  };
  for (const auto& c :
       std::vector<Case>{{604'800, 169, 3600}, {2'592'000, 31, 86'400}, {400 * 86'400, 201, 172'800}}) {
    const auto o = overview({.within_seconds = c.within});
    EXPECT_EQ(o.interval_seconds, c.interval) << c.within;
    EXPECT_EQ(o.trend.size(), c.buckets) << c.within;
  }
  EXPECT_EQ(bucket_interval(691'200), 3600);
  EXPECT_EQ(bucket_interval(691'201), 86'400);
  EXPECT_EQ(bucket_interval(366 * 86'400), 86'400);
  EXPECT_EQ(bucket_interval(367 * 86'400), 172'800);
}

TEST_F(UsageOverviewTest, AnEmptyOrReversedWindowIsRefused) {
  const auto now = larkspan::testing::unix_now();
  for (const auto& q : std::vector<RequestLogListQuery>{
           {.start_at = now + 100}, {.start_at = 500, .end_at = 400}, {.end_at = now - 90'000}}) {
    auto o = query_overview(*db, q);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().display(), "无效输入: 结束时间必须晚于开始时间");
  }
}

TEST_F(UsageOverviewTest, SumsCostsOutcomesAndGroups) {
  exec(
      "INSERT INTO providers (id, app_type, name, settings_config) VALUES ('p1', 'codex', 'Relay One', "
      "'{}')");
  price("priced", "1");
  const auto now = larkspan::testing::unix_now();
  insert({.request_id = "a",
          .provider_id = "p1",
          .model = "priced",
          .input = 1000,
          .output = 10,
          .cache_read = 400,
          .total_cost = "0.1",
          .created_at = now - 100});
  insert({.request_id = "b",
          .provider_id = "p1",
          .model = "priced",
          .total_cost = "0.2",
          .status = 200,
          .error = "",
          .created_at = now - 100});
  insert({.request_id = "c",
          .provider_id = "codex-official",
          .model = "unpriced",
          .output = 5,
          .total_cost = "0.000000001",
          .status = 101,
          .created_at = now - 50});
  insert({.request_id = "d",
          .provider_id = "p2",
          .model = "unpriced",
          .output = 7,
          .status = 503,
          .created_at = now - 50});
  insert({.request_id = "e",
          .provider_id = "p2",
          .model = "priced",
          .output = 3,
          .created_at = now - 10,
          .source = "codex_session"});
  const auto o = overview();
  const auto json = to_json(o);
  EXPECT_EQ(
      json_text::compact(json.at("summary")),
      R"({"requests":5,"inputTokens":600,"outputTokens":25,"cacheReadTokens":400,"cacheCreationTokens":0,)"
      R"("totalTokens":1025,"cacheHitRate":40.0,"estimatedCostUsd":"0.3","officialCostUsd":"0.000000001",)"
      R"("unpricedRequests":1,"proxyRequests":4,"sessionRequests":1,"successRequests":1,"errorRequests":2})");
  ASSERT_EQ(o.providers.size(), 3u);
  EXPECT_EQ(o.providers[0].id, "p1");
  EXPECT_EQ(o.providers[0].name, "Relay One");
  EXPECT_EQ(o.providers[1].id, "p2");  // two requests, then the id order
  EXPECT_EQ(o.providers[2].id, "codex-official");
  ASSERT_EQ(o.models.size(), 2u);
  EXPECT_EQ(o.models[0].id, "priced");
  EXPECT_EQ(o.models[0].totals.requests, 3u);
  EXPECT_FALSE(json.at("models").as_array()[0].as_object().contains("name"));
  std::uint64_t in_trend = 0;
  for (const auto& p : o.trend) in_trend += p.totals.requests;
  EXPECT_EQ(in_trend, 5u);
}

TEST_F(UsageOverviewTest, FacetsFollowTheFilterAndBindHostileText) {
  insert({.request_id = "a", .provider_id = "p1", .created_at = 10});
  insert({.request_id = "b", .provider_id = "p2", .created_at = 10});
  insert({.request_id = "c", .provider_id = "p2", .created_at = 10});
  auto all = query_facets(*db, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(record::to_compact(*all), R"({"providers":[{"id":"p2"},{"id":"p1"}]})");
  auto one = query_facets(*db, {.provider_id = "p1"});
  ASSERT_TRUE(one);
  EXPECT_EQ(record::to_compact(*one), R"({"providers":[{"id":"p1"}]})");
  auto hostile = query_facets(*db, {.provider_id = "p1' OR 1=1 --"});
  ASSERT_TRUE(hostile);
  EXPECT_TRUE(hostile->providers.empty());
}

// A provider with thousands of rows is read along the time order, one with few
// through its index; both must count the same rows.
TEST_F(UsageOverviewTest, BusyAndQuietProvidersCountAlike) {
  const auto now = larkspan::testing::unix_now();
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) INSERT INTO "
      "proxy_request_logs (request_id, provider_id, app_type, model, output_tokens, latency_ms, status_code, "
      "created_at) SELECT printf('b%04d', i), 'busy', 'codex', 'm1', 2, 5, 200, " +
      std::to_string(now) + " - i * 60 FROM n");
  insert({.request_id = "q1", .provider_id = "quiet", .output = 3, .created_at = now - 90});
  insert({.request_id = "q2", .provider_id = "quiet", .output = 3, .created_at = now - 30});
  const auto busy = overview({.provider_id = "busy"});
  EXPECT_EQ(busy.summary.requests, 2100u);
  EXPECT_EQ(busy.summary.output_tokens, 4200u);
  EXPECT_EQ(busy.trend.front().start_at, now - 2100 * 60);
  const auto quiet = overview({.provider_id = "quiet"});
  EXPECT_EQ(quiet.summary.requests, 2u);
  EXPECT_EQ(quiet.trend.front().start_at, now - 90);
  const auto hour = overview({.provider_id = "busy", .within_seconds = 3570});
  EXPECT_EQ(hour.summary.requests, 59u);  // one row a minute; the 60th is an hour old
  auto facets = query_facets(*db, {});
  ASSERT_TRUE(facets);
  EXPECT_EQ(record::to_compact(*facets), R"({"providers":[{"id":"busy"},{"id":"quiet"}]})");
}

TEST_F(UsageOverviewTest, SyncCountersAndTheStoredTime) {
  exec("INSERT INTO codex_usage_files VALUES ('/x.jsonl', 1, '1', '{}', 0)");
  insert({.request_id = "s", .created_at = 10, .source = "codex_session"});
  struct Case {
    std::string stored;
    std::optional<std::int64_t> expected;
  };
  for (const auto& c : std::vector<Case>{{"1700000000", 1700000000}, {" 17", {}}, {"1.5", {}}, {"x", {}}}) {
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('codex_usage_last_synced_at', '" + c.stored +
         "')");
    const auto o = overview();
    EXPECT_EQ(o.sync.last_synced_at, c.expected) << c.stored;
    EXPECT_EQ(o.sync.files, 1u);
    EXPECT_EQ(o.sync.records, 1u);
  }
}

TEST(UsageTotalsAdd, CostsStayExactAndTrimmed) {
  UsageTotals t;
  for (int i = 0; i < 10; ++i) t.add_row({.requests = 1, .cost_nanos = 100'000'000});
  t.add_row({.requests = 1, .cost_nanos = -1});
  t.add_row({.requests = 0, .cost_nanos = 5, .official = true});
  EXPECT_EQ(t.estimated_cost_usd, "0.999999999");
  EXPECT_EQ(t.official_cost_usd, "0.000000005");
  EXPECT_EQ(parse_comma_list(std::string(" a, ,b,")), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace larkspan::usage_overview
