/*
 * Checks the usage overview and the provider facets by writing rows into a fresh database, running
 * the query and comparing the figures with sums worked out by hand or by a second SQL statement.
 * Row times are mostly set relative to the current second, because a query without an end time
 * runs up to the present. The same totals appear in the summary, the provider and model groups and
 * the trend buckets, so several tests check that these agree. The last test feeds the totals type
 * directly, without a database.
 */
#include "usage/usage_overview.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "base/support/json_text.hpp"
#include "database/usage_sql.hpp"
#include "usage_db.hpp"

namespace larkspan::usage_overview {
namespace {

using request_log_view::RequestLogListQuery;

class UsageOverviewTest : public larkspan::testing::UsageDb {
 protected:
  // An ASSERT cannot be used in a function that returns a value, so a failed query is recorded
  // with EXPECT and an empty overview is handed back.
  UsageOverview overview(const RequestLogListQuery& q = {}) {
    auto o = query_overview(*db, q);
    EXPECT_TRUE(o) << o.error().display();
    return o ? *o : UsageOverview{};
  }
};

// Without filters the window is the last 24 hours. Both ends count, so 86,400 / 3,600 = 24 steps
// give 25 buckets, and these start at the window's first second, not on the clock hour.
TEST_F(UsageOverviewTest, EmptyTableGivesTwentyFiveHourlyBucketsAndZeroFigures) {
  const auto o = overview();
  EXPECT_EQ(o.trend.size(), 25u);
  EXPECT_EQ(o.interval_seconds, 3600);
  const auto json = to_json(o);
  const auto& summary = json.at("summary");
  EXPECT_EQ(summary.at("estimatedCostUsd"), "0");
  EXPECT_EQ(summary.at("officialCostUsd"), "0");
  // With no input tokens there is nothing to divide by, so the rate is null and not 0.
  EXPECT_TRUE(summary.at("cacheHitRate").is_null());
  EXPECT_TRUE(json.at("providers").as_array().empty());
  EXPECT_EQ(json_text::compact(json.at("sync")), R"({"files":0,"records":0})");
  const auto now = larkspan::testing::unix_now();
  // The query reads the clock before this test does, so the two may be some seconds apart.
  EXPECT_NEAR(static_cast<double>(o.trend.front().start_at), static_cast<double>(now - 86'400), 5);
}

// The bucket count is the window divided by the interval, plus one: 604,800 / 3,600 + 1 = 169,
// 2,592,000 / 86,400 + 1 = 31, and 400 days in steps of two days + 1 = 201.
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
  // Eight days (691,200 seconds) is the longest window with hourly buckets, and one second more
  // switches to daily ones. Daily buckets still serve 366 days, while 367 days need steps of two
  // days.
  EXPECT_EQ(bucket_interval(691'200), 3600);
  EXPECT_EQ(bucket_interval(691'201), 86'400);
  EXPECT_EQ(bucket_interval(366 * 86'400), 86'400);
  EXPECT_EQ(bucket_interval(367 * 86'400), 172'800);
}

TEST_F(UsageOverviewTest, AnEmptyOrReversedWindowIsRefused) {
  const auto now = larkspan::testing::unix_now();
  // The first start lies after the default end, which is now. The second pair is reversed. In the
  // third the default start is 86,400 seconds before now and not before the given end, so an end
  // 90,000 seconds ago comes 3,600 seconds too early. The expected message says that the end time
  // must be later than the start time.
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
  // The input count of this row includes its cache reads, so 1000 - 400 = 600 tokens are reported
  // as input.
  insert({.request_id = "a",
          .provider_id = "p1",
          .model = "priced",
          .input = 1000,
          .output = 10,
          .cache_read = 400,
          .total_cost = "0.1",
          .created_at = now - 100});
  // An empty error text is still not NULL, so this row counts as an error in spite of its status
  // 200.
  insert({.request_id = "b",
          .provider_id = "p1",
          .model = "priced",
          .total_cost = "0.2",
          .status = 200,
          .error = "",
          .created_at = now - 100});
  // Status 101 is below 200 and carries no error text, so the row is neither a success nor an
  // error. Its cost goes to the official sum, and since that cost is not zero the row is not
  // unpriced, although its model has no price.
  insert({.request_id = "c",
          .provider_id = "codex-official",
          .model = "unpriced",
          .output = 5,
          .total_cost = "0.000000001",
          .status = 101,
          .created_at = now - 50});
  // This is the one unpriced request: it used tokens, cost nothing, and its model has no price.
  insert({.request_id = "d",
          .provider_id = "p2",
          .model = "unpriced",
          .output = 7,
          .status = 503,
          .created_at = now - 50});
  // An imported session row adds to the requests and tokens but not to the success and error
  // counts. Its cost is zero, yet it is not unpriced, because its model has a price.
  insert({.request_id = "e",
          .provider_id = "p2",
          .model = "priced",
          .output = 3,
          .created_at = now - 10,
          .source = "codex_session"});
  const auto o = overview();
  const auto json = to_json(o);
  // The total is 600 + 25 + 400 = 1025 tokens, and the hit rate is 400 / (600 + 400) = 40 percent.
  // The estimated cost is 0.1 + 0.2 with the official cost kept out of it. One success (a) and two
  // errors (b, d) leave two of the five requests without an outcome (c, e).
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
  // The buckets together must hold each of the five rows once, so a row lost or counted twice at a
  // bucket edge would show here.
  std::uint64_t in_trend = 0;
  for (const auto& p : o.trend) in_trend += p.totals.requests;
  EXPECT_EQ(in_trend, 5u);
}

// The rows date from second 10 of the epoch and are still found, so facets are not held to the
// last 24 hours when no window is given. Providers come with the most requests first: p2 has two,
// p1 has one.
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
  // Pasted into the SQL, this text would make the condition true for all three rows. As a bound
  // value it is compared as one long id and matches none.
  auto hostile = query_facets(*db, {.provider_id = "p1' OR 1=1 --"});
  ASSERT_TRUE(hostile);
  EXPECT_TRUE(hostile->providers.empty());
}

// A provider with thousands of rows is read along the time order, one with few
// through its index; both must count the same rows.
TEST_F(UsageOverviewTest, BusyAndQuietProvidersCountAlike) {
  const auto now = larkspan::testing::unix_now();
  // Generates 2100 rows, one a minute going back from now. The oldest is 126,000 seconds old, that
  // is 35 hours, and so lies beyond the default 24 hours.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) INSERT INTO "
      "proxy_request_logs (request_id, provider_id, app_type, model, output_tokens, latency_ms, status_code, "
      "created_at) SELECT printf('b%04d', i), 'busy', 'codex', 'm1', 2, 5, 200, " +
      std::to_string(now) + " - i * 60 FROM n");
  insert({.request_id = "q1", .provider_id = "quiet", .output = 3, .created_at = now - 90});
  insert({.request_id = "q2", .provider_id = "quiet", .output = 3, .created_at = now - 30});
  // With a provider named and no window given, the overview reaches back to that provider's oldest
  // row. All 2100 rows are counted, and the first bucket starts at the time of the oldest.
  const auto busy = overview({.provider_id = "busy"});
  EXPECT_EQ(busy.summary.requests, 2100u);
  EXPECT_EQ(busy.summary.output_tokens, 4200u);
  EXPECT_EQ(busy.trend.front().start_at, now - 2100 * 60);
  const auto quiet = overview({.provider_id = "quiet"});
  EXPECT_EQ(quiet.summary.requests, 2u);
  EXPECT_EQ(quiet.trend.front().start_at, now - 90);
  // Row 59 is 3,540 seconds old and row 60 is 3,600. A window of 3,570 seconds falls midway, which
  // leaves 30 seconds for a slow run before the count would change.
  const auto hour = overview({.provider_id = "busy", .within_seconds = 3570});
  EXPECT_EQ(hour.summary.requests, 59u);  // one row a minute; the 60th is an hour old
  auto facets = query_facets(*db, {});
  ASSERT_TRUE(facets);
  EXPECT_EQ(record::to_compact(*facets), R"({"providers":[{"id":"busy"},{"id":"quiet"}]})");
}

TEST_F(UsageOverviewTest, SyncCountersAndTheStoredTime) {
  exec("INSERT INTO codex_usage_files VALUES ('/x.jsonl', 1, '1', '{}', 0)");
  // The record is counted although its time lies far outside the default window: the sync counters
  // cover the whole table.
  insert({.request_id = "s", .created_at = 10, .source = "codex_session"});
  struct Case {
    std::string stored;
    std::optional<std::int64_t> expected;
  };
  // The stored text must be a whole number from its first to its last character. A leading space,
  // a fraction or a word gives no time at all, not a partly read one.
  for (const auto& c : std::vector<Case>{{"1700000000", 1700000000}, {" 17", {}}, {"1.5", {}}, {"x", {}}}) {
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('codex_usage_last_synced_at', '" + c.stored +
         "')");
    const auto o = overview();
    EXPECT_EQ(o.sync.last_synced_at, c.expected) << c.stored;
    EXPECT_EQ(o.sync.files, 1u);
    EXPECT_EQ(o.sync.records, 1u);
  }
}

// The overview sums its rows itself; the grouped statement of the usage table,
// run on the same rows with the same filter, is the reference its figures must
// match: costs on the edge of a nano-dollar, beyond the 64-bit range and not a
// number at all, negative token counts, a provider named for only
// one of its applications, imported rows that duplicate a proxy row.
TEST_F(UsageOverviewTest, FiguresMatchTheGroupedStatementOnAwkwardRows) {
  exec(
      "INSERT INTO providers (id, app_type, name, settings_config) VALUES ('p1', 'codex', 'Relay One', "
      "'{}'), "
      "('p2', 'claude', 'Second', '{}'), ('codex-official', 'codex', 'ChatGPT', '{}')");
  price("priced", "1");
  const auto now = larkspan::testing::unix_now();
  // "0.0000000005" is half a nano-dollar and "0.00000000049" just under it, so they test the
  // rounding. "1e999" reads as infinity, and casting that to an integer gives the largest 64-bit
  // value. "abc" casts to zero, while the spaces around 2.5 are ignored.
  const std::vector<std::string> costs = {"0",
                                          "0.1",
                                          "0.0000000005",
                                          "-0.0000000015",
                                          "0.00000000049",
                                          "1e999",
                                          "-1e999",
                                          "9223372036.854775807",
                                          "4503599.6273704965",
                                          "abc",
                                          "  2.5  ",
                                          "0.000000000",
                                          "-0.0"};
  const std::vector<std::string> providers = {"p1", "p2", "p3", "codex-official"};
  const std::vector<std::string> apps = {"codex", "claude", "gemini"};
  const std::vector<std::string> models = {"priced", "unpriced", "Unknown", ""};
  // The remainders use different divisors so that the odd values meet in many combinations.
  // Neighbouring rows differ in provider, and i % 4 == 3 also picks codex-official, so its rows
  // are the imported ones.
  for (int i = 0; i < 240; ++i) {
    larkspan::testing::UsageRow r;
    r.request_id = "r" + std::to_string(i);
    r.provider_id = providers[static_cast<std::size_t>(i % 4)];
    r.app_type = apps[static_cast<std::size_t>(i / 4 % 3)];
    r.model = models[static_cast<std::size_t>(i / 3 % 4)];
    // An empty pricing model is not NULL and so replaces the model in COALESCE. Row 230 has the
    // model "priced" but an empty pricing model; its cost "abc" reads as zero and it has tokens,
    // so it counts as unpriced.
    if (i % 5 == 0) r.pricing_model = i % 10 == 0 ? "" : "priced";
    r.input = (i % 7 == 0) ? -50 : 100 + i;
    r.output = i % 11;
    r.cache_read = (i % 6) * 30;
    r.cache_creation = i % 9 == 0 ? 7 : 0;
    r.semantics = i % 3;
    r.total_cost = costs[static_cast<std::size_t>(i % costs.size())];
    // 399 is the highest status that still counts as a success.
    r.status = (i % 8 == 0) ? 502 : (i % 13 == 0 ? 399 : 200);
    if (i % 17 == 0) r.error = "cut";
    // The rows are 900 seconds apart, so an hourly bucket takes up to four, each with another
    // provider. Each group of the reference statement then sums a single row, which keeps SQLite's
    // integer SUM from overflowing on the huge costs.
    r.created_at = now - 3 * 86'400 + i * 900;
    r.source = i % 4 == 3 ? "codex_session" : "proxy";
    if (i % 2 == 0) r.thread_id = "t" + std::to_string(i % 6);
    insert(r);
  }

  // The second start lies 450 seconds after row 192 and as long before row 193, so no row sits on
  // that window's edge.
  for (const auto& query : std::vector<RequestLogListQuery>{{}, {.start_at = now - 86'400 + 450}}) {
    const auto got = overview(query);
    ASSERT_FALSE(got.trend.empty());
    // The reference takes its start and interval from the result, so that both cut the time into
    // the same buckets.
    const std::int64_t start = got.trend.front().start_at;
    const std::int64_t interval = got.interval_seconds;
    auto filter = request_log_view::build_filters(query, now, true);
    const std::string fresh = database::usage_sql::fresh_input_tokens_sql("l");
    // Integer division puts a row at the start of its bucket: 5,000 seconds after the start, with
    // an interval of 3,600, gives start + 3,600. The join needs both id and app_type, so p1 has a
    // name on codex rows and NULL on others. The unpriced test looks at the cost before rounding,
    // so a cost of 0.00000000049 is not zero there, although it adds no nano-dollar.
    const std::string grouped = fmt::format(
        "SELECT l.provider_id, p.name, l.model, COALESCE(l.pricing_model, l.model), COALESCE(l.data_source, "
        "'proxy'), l.status_code, l.error_message IS NOT NULL, {0} + (l.created_at - {0}) / {1} * {1}, "
        "SUM({2}), SUM(l.output_tokens), SUM(l.cache_read_tokens), SUM(l.cache_creation_tokens), "
        "SUM(CAST(ROUND(CAST(l.total_cost_usd AS REAL) * 1000000000.0) AS INTEGER)), COUNT(*), SUM(CASE WHEN "
        "CAST(l.total_cost_usd AS REAL) = 0.0 AND ({2} + l.output_tokens + l.cache_read_tokens + "
        "l.cache_creation_tokens) > 0 THEN 1 ELSE 0 END) FROM proxy_request_logs l LEFT JOIN providers p ON "
        "p.id = l.provider_id AND p.app_type = l.app_type WHERE {3} GROUP BY 1, 2, 3, 4, 5, 6, 7, 8",
        start, interval, fresh, filter.joined());
    UsageTotals summary;
    std::map<std::string, UsageTotals> by_provider, by_model;
    std::map<std::string, std::optional<std::string>> names;
    std::map<std::int64_t, UsageTotals> by_bucket;
    {
      // The lock and the statement end with this block, before the next round of the loop calls
      // overview again.
      auto lock = db->lock();
      auto stmt = lock->prepare(grouped);
      ASSERT_TRUE(stmt) << stmt.error().display();
      ASSERT_TRUE(request_log_view::bind_values(*stmt, filter.values));
      for (;;) {
        auto more = stmt->step();
        ASSERT_TRUE(more) << more.error().display();
        if (!*more) break;
        const auto id = *stmt->column_text(0);
        const auto name = *stmt->column_opt_text(1);
        const auto model = *stmt->column_text(2);
        const auto pricing = *stmt->column_text(3);
        const auto source = *stmt->column_text(4);
        std::int64_t v[10] = {};
        // v[i] holds column 5 + i: status, error flag, bucket start, four token sums, cost in
        // nano-dollars, row count and unpriced count. A changed column list in the statement must
        // be carried over here.
        for (int i = 0; i < 10; ++i) v[i] = stmt->column_opt_int(5 + i)->value_or(0);
        UsageRowContribution row{.input = v[3],
                                 .output = v[4],
                                 .cache_read = v[5],
                                 .cache_creation = v[6],
                                 .requests = v[8],
                                 .cost_nanos = v[7],
                                 .unpriced = pricing == "priced" ? 0 : v[9],
                                 .official = id == "codex-official",
                                 .proxy = source == "proxy"};
        // Outcomes are counted for proxy rows alone. An error text outweighs a good status, so row
        // 204, with status 200 and the text "cut", is an error.
        if (row.proxy) {
          row.success = v[0] >= 200 && v[0] <= 399 && v[1] == 0;
          row.error = v[0] >= 400 || v[1] != 0;
        }
        summary.add_row(row);
        by_bucket[v[2]].add_row(row);
        by_provider[id].add_row(row);
        // try_emplace keeps the name from the first group read for a provider and ignores later
        // ones.
        names.try_emplace(id, name);
        by_model[model].add_row(row);
      }
    }
    // Comparing the JSON text covers all serialized fields at once, and the same text serves as
    // the failure message.
    const auto same = [](const UsageTotals& a, const UsageTotals& b) {
      return json_text::compact(record::to_value(a)) == json_text::compact(record::to_value(b));
    };
    EXPECT_TRUE(same(got.summary, summary)) << json_text::compact(record::to_value(got.summary)) << "\n"
                                            << json_text::compact(record::to_value(summary));
    // Equal sizes together with the lookups by id show that both sides hold the same groups. An id
    // missing from the map would be compared with fresh zero totals.
    ASSERT_EQ(got.providers.size(), by_provider.size());
    for (const auto& g : got.providers) {
      EXPECT_TRUE(same(g.totals, by_provider[g.id])) << g.id;
      EXPECT_EQ(g.name, names[g.id]) << g.id;
    }
    ASSERT_EQ(got.models.size(), by_model.size());
    for (const auto& g : got.models) EXPECT_TRUE(same(g.totals, by_model[g.id])) << g.id;
    for (const auto& point : got.trend) {
      auto it = by_bucket.find(point.start_at);
      // The trend also lists buckets without rows, for which the grouped statement returns nothing
      // to compare.
      if (it != by_bucket.end()) {
        EXPECT_TRUE(same(point.totals, it->second)) << point.start_at;
      }
    }
  }
}

TEST(UsageTotalsAdd, CostsStayExactAndTrimmed) {
  UsageTotals t;
  // Ten times 100,000,000 nano-dollars is exactly one dollar, and taking one away leaves
  // 0.999999999. Adding 0.1 as a floating-point number would not keep that last digit reliably.
  for (int i = 0; i < 10; ++i) t.add_row({.requests = 1, .cost_nanos = 100'000'000});
  t.add_row({.requests = 1, .cost_nanos = -1});
  // A contribution with no requests still adds its cost, and an official one goes to its own sum.
  t.add_row({.requests = 0, .cost_nanos = 5, .official = true});
  EXPECT_EQ(t.estimated_cost_usd, "0.999999999");
  EXPECT_EQ(t.official_cost_usd, "0.000000005");
  // Items are trimmed and blank ones dropped, including the one after the last comma.
  EXPECT_EQ(parse_comma_list(std::string(" a, ,b,")), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace larkspan::usage_overview
