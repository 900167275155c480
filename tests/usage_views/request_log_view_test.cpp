/*
 * Checks how the request log is listed: filters, page sizes, cursor paging, the provider list, the
 * pricing flag and the hiding of doubled session rows. Rows are written straight into the usage
 * database, a RequestLogListQuery goes through list_request_logs, and the ids that come back are
 * compared in order. The order is newest first, and by descending request id within one second. A
 * caller pages by copying the time and id of the last item into the next query. The last test
 * needs no database and covers reading a query from JSON.
 */
#include "usage/request_log_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/support/record.hpp"
#include "proxy/usage/logger/logger.hpp"
#include "usage_db.hpp"

namespace larkspan::request_log_view {
namespace {

using larkspan::testing::UsageRow;

class RequestLogViewTest : public larkspan::testing::UsageDb {
 protected:
  // Returns one page's request ids in listing order. A failed query is reported and gives an empty
  // list with has_more left as it was. EXPECT is used since the fatal ASSERT form does not compile
  // in a function that returns a value.
  std::vector<std::string> ids(const RequestLogListQuery& q, bool* has_more = nullptr) {
    auto page = list_request_logs(*db, q);
    EXPECT_TRUE(page) << page.error().display();
    std::vector<std::string> out;
    if (!page) return out;
    for (const auto& e : page->items) out.push_back(e.request_id);
    if (has_more) *has_more = page->has_more;
    return out;
  }
};

TEST_F(RequestLogViewTest, FiltersTreatHostileTextAsPlainValues) {
  // Rows are ten seconds apart, a newest and e oldest, so expected lists read in that order. The
  // time windows end in 5, which leaves some seconds between this reading of the clock and the
  // query's own.
  const auto now = larkspan::testing::unix_now();
  insert({.request_id = "a", .provider_id = "p1", .model = "gpt-5", .created_at = now - 10});
  insert({.request_id = "b", .provider_id = "p2", .model = "50%_off", .created_at = now - 20});
  insert({.request_id = "c", .provider_id = "p2", .model = "500 off", .created_at = now - 30});
  insert({.request_id = "d", .model = "back\\slash", .request_model = "x", .created_at = now - 40});
  insert({.request_id = "e", .model = "other", .request_model = "GPT-5-mini", .created_at = now - 50});
  struct Case {
    RequestLogListQuery query;
    std::vector<std::string> expected;
  };
  // Ids are trimmed, and a blank filter counts as none. In a model query %, _ and the backslash
  // are plain characters: "0%" finds "50%_off" but not "500 off". The match ignores case and also
  // looks at the requested model, which is how "gpt-5" finds e. A negative window is ignored. With
  // both a window of 45 and a start 35 seconds back, the later start holds and d is out. The end
  // is exclusive: c, at exactly now - 30, is left out.
  const std::vector<Case> cases = {
      {{.provider_id = "p1' OR '1'='1"}, {}},
      {{.provider_id = "  p2 "}, {"b", "c"}},
      {{.provider_id = "   "}, {"a", "b", "c", "d", "e"}},
      {{.model_query = "%_"}, {"b"}},
      {{.model_query = "0%"}, {"b"}},
      {{.model_query = "\\"}, {"d"}},
      {{.model_query = "gpt-5"}, {"a", "e"}},
      {{.model_query = "x') OR 1=1 --"}, {}},
      {{.model_query = "  "}, {"a", "b", "c", "d", "e"}},
      {{.within_seconds = 25}, {"a", "b"}},
      {{.within_seconds = -5}, {"a", "b", "c", "d", "e"}},
      {{.within_seconds = 45, .start_at = now - 35}, {"a", "b", "c"}},
      {{.end_at = now - 30}, {"d", "e"}},
      {{.within_seconds = std::numeric_limits<std::int64_t>::max()}, {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.query), c.expected) << record::to_compact(c.query);
  }
  // All five rows are still there, so no filter text ran as a statement.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs"), 5);
}

TEST_F(RequestLogViewTest, StatusAndSourceFilters) {
  insert({.request_id = "ok", .status = 200, .created_at = 50});
  insert({.request_id = "err-status", .status = 502, .created_at = 40});
  insert({.request_id = "err-message", .status = 200, .error = "", .created_at = 30});
  insert({.request_id = "neither", .status = 101, .created_at = 20});
  insert({.request_id = "session", .status = 200, .created_at = 10, .source = "codex_session"});
  struct Case {
    std::optional<std::string> status, source;
    std::vector<std::string> expected;
  };
  // "ok" and "error" are not opposites: status 101 is in neither. An error message makes a row an
  // error even when it is empty and the status is 200. The session row has status 200, yet "ok"
  // does not list it. Values must match exactly, so "OK", " ok" and the source "gemini_session"
  // count as no filter and list everything.
  const std::vector<Case> cases = {
      {"ok", {}, {"ok"}},
      {"error", {}, {"err-status", "err-message"}},
      {"OK", {}, {"ok", "err-status", "err-message", "neither", "session"}},
      {" ok", {}, {"ok", "err-status", "err-message", "neither", "session"}},
      {{}, "codex_session", {"session"}},
      {{}, "proxy", {"ok", "err-status", "err-message", "neither"}},
      {{}, "gemini_session", {"ok", "err-status", "err-message", "neither", "session"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids({.status = c.status, .source = c.source}), c.expected)
        << c.status.value_or("-") << " " << c.source.value_or("-");
  }
}

TEST_F(RequestLogViewTest, KeysetPagesNeitherRepeatNorSkipRowsOfOneSecond) {
  exec("INSERT INTO providers (id, app_type, name, settings_config) VALUES ('p1', 'codex', 'First', '{}')");
  // Five rows share one second, so the time alone cannot tell where a page ended. The request id
  // has to break the tie.
  for (const char* id : {"r1", "r2", "r3", "r4", "r5"}) insert({.request_id = id, .created_at = 1000});
  insert({.request_id = "r0", .provider_id = "p9", .created_at = 999});
  std::vector<std::string> seen;
  RequestLogListQuery q{.limit = 2};
  // Six rows at two a page take three pages. The bound of ten stops the loop if the cursor should
  // fail to move on.
  for (int page_no = 0; page_no < 10; ++page_no) {
    auto page = list_request_logs(*db, q);
    ASSERT_TRUE(page) << page.error().display();
    // The provider list comes with the first page only; a query with a cursor gets an empty one.
    EXPECT_EQ(page->providers.size(), page_no == 0 ? 2u : 0u);
    for (const auto& e : page->items) seen.push_back(e.request_id);
    if (!page->has_more) break;
    // Both halves of the cursor are set together, since a time without an id is ignored and would
    // fetch the first page again.
    q.before_created_at = page->items.back().created_at;
    q.before_request_id = page->items.back().request_id;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"r5", "r4", "r3", "r2", "r1", "r0"}));

  // A cursor of one value alone is ignored: the first page again, with providers.
  auto page = list_request_logs(*db, {.limit = 1, .before_created_at = 1000});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.front().request_id, "r5");
  ASSERT_EQ(page->providers.size(), 2u);
  // p9 occurs in the log but has no provider record, so it is listed with a null name rather than
  // dropped.
  EXPECT_EQ(record::to_compact(page->providers), R"([{"id":"p1","name":"First"},{"id":"p9","name":null}])");
}

// A provider with thousands of rows is paged along the time order rather than
// through its own index; the pages must be the same either way, and the
// provider list names each (provider, application) pair once.
TEST_F(RequestLogViewTest, BusyAndQuietProvidersPageAlikeAndEveryPairIsListed) {
  exec(
      "INSERT INTO providers (id, app_type, name, settings_config) VALUES ('busy', 'codex', 'Busy', '{}'), "
      "('busy', 'claude', 'Busy for Claude', '{}')");
  // Integer division puts three rows into most seconds: 3, 4 and 5 all fall on 100001. The first
  // page of 200 ends at b1901, in the same second as b1900 and b1899, so page edges cut through
  // equal times.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) INSERT INTO "
      "proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, created_at) "
      "SELECT printf('b%04d', i), 'busy', 'codex', 'm1', 5, 200, 100000 + i / 3 FROM n");
  // The quiet provider's two rows lie among the busy ones in time, so paging by time passes many
  // foreign rows before it finds them.
  insert({.request_id = "q1", .provider_id = "quiet", .created_at = 100100});
  insert({.request_id = "q2", .provider_id = "quiet", .created_at = 100100});
  insert({.request_id = "z", .provider_id = "busy", .app_type = "claude", .created_at = 50});
  for (const char* provider : {"busy", "quiet"}) {
    std::vector<std::string> expected;
    {
      // The expected order comes from a plain query without paging. The inner block gives the lock
      // back before list_request_logs uses the same database.
      auto lock = db->lock();
      auto stmt = lock->prepare(
          "SELECT request_id FROM proxy_request_logs WHERE provider_id = ? ORDER BY created_at DESC, "
          "request_id "
          "DESC");
      ASSERT_TRUE(stmt && stmt->bind_all(std::string(provider)));
      while (stmt->step().value_or(false)) expected.push_back(stmt->column_text(0).value_or(""));
    }
    std::vector<std::string> seen;
    RequestLogListQuery q{.limit = 200, .provider_id = provider};
    // The busy provider has 2101 rows with z, which makes 11 pages of 200, well under the bound of
    // 20.
    for (int page_no = 0; page_no < 20; ++page_no) {
      auto page = list_request_logs(*db, q);
      ASSERT_TRUE(page) << page.error().display();
      for (const auto& e : page->items) seen.push_back(e.request_id);
      if (!page->has_more) break;
      q.before_created_at = page->items.back().created_at;
      q.before_request_id = page->items.back().request_id;
    }
    EXPECT_EQ(seen, expected) << provider;
  }
  auto page = list_request_logs(*db, {.limit = 1});
  ASSERT_TRUE(page);
  std::vector<std::string> listed;
  for (const auto& p : page->providers) listed.push_back(p.id + "/" + p.name.value_or("-"));
  // The pairs are busy with codex, busy with claude and quiet with codex. The first two share an
  // id but carry different names.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.back(), "quiet/-");  // ordered by provider; the two names of "busy" in either order
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"busy/Busy", "busy/Busy for Claude", "quiet/-"}));
}

TEST_F(RequestLogViewTest, PageSizeRule) {
  // 205 rows are more than the largest page of 200, so more rows remain in each case below.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, "
      "created_at) "
      "SELECT printf('r%03d', i), 'p', 'codex', 'm', 1, 200, i FROM n");
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t rows;
  };
  // No limit means 50, and other values are held between 1 and 200: 0 becomes 1 and 500 becomes
  // 200.
  for (const auto& c : std::vector<Case>{{{}, 50}, {0, 1}, {200, 200}, {500, 200}}) {
    bool more = false;
    EXPECT_EQ(ids({.limit = c.limit}, &more).size(), c.rows) << c.limit.value_or(0);
    EXPECT_TRUE(more) << c.limit.value_or(0);
  }
  // Exactly limit + 1 matching rows: a full page and more to come; exactly limit: no more.
  bool more = false;
  // The start is inclusive: created_at runs from 1 to 205, so a start of 202 leaves the four rows
  // 202 to 205. A limit of 4 takes them all, and a limit of 3 leaves one over.
  EXPECT_EQ(ids({.limit = 4, .start_at = 202}, &more).size(), 4u);
  EXPECT_FALSE(more);
  EXPECT_EQ(ids({.limit = 3, .start_at = 202}, &more).size(), 3u);
  EXPECT_TRUE(more);
}

TEST_F(RequestLogViewTest, PricingKnownAndTheEntryForm) {
  price("priced-model", "1");
  // A row with a cost counts as priced even though its model has no price. The rows with a zero
  // total depend on the price table: a pricing model that is set decides before the model, so
  // "nope" makes zero-unpriced unknown although priced-model has a price.
  insert({.request_id = "cost", .model = "unpriced", .total_cost = "0.5", .created_at = 5});
  insert({.request_id = "zero-unpriced", .model = "priced-model", .pricing_model = "nope", .created_at = 4});
  insert({.request_id = "zero-priced", .model = "priced-model", .created_at = 3});
  insert({.request_id = "empty", .model = "", .created_at = 2});
  insert({.request_id = "dup-session", .model = "priced-model", .created_at = 1, .source = "codex_session"});
  // A failed row is priced by its model: the writer stores no pricing model of its own, and
  // rows stored earlier with an empty one read the same.
  proxy::usage::logger::FailedRequestLog failed;
  failed.request_id = "failed";
  failed.provider_id = "p1";
  failed.app_type = "codex";
  failed.model = "priced-model";
  failed.error_message = "upstream answered 502";
  failed.status_code = 502;
  failed.created_at = 1;
  ASSERT_TRUE(proxy::usage::logger::write_failed_request_row(*db, failed));
  insert({.request_id = "failed-stored-empty",
          .model = "priced-model",
          .pricing_model = "",
          .status = 500,
          .error = "boom",
          .created_at = 1});
  auto page = list_request_logs(*db, {});
  ASSERT_TRUE(page) << page.error().display();
  std::map<std::string, bool> known;
  // A missing flag is read as false here, so the map does not tell the two apart.
  for (const auto& e : page->items) known[e.request_id] = e.pricing_known.value_or(false);
  EXPECT_EQ(known, (std::map<std::string, bool>{{"cost", true},
                                                {"zero-unpriced", false},
                                                {"zero-priced", true},
                                                {"empty", false},
                                                {"dup-session", true},
                                                {"failed", true},
                                                {"failed-stored-empty", true}}));
  // The writer stores NULL, not an empty string. The row above with an empty pricing model shows
  // that both fall back to the model.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE request_id = 'failed' AND pricing_model IS "
                  "NULL"),
            1);
  // The cost row has the latest time and so comes first. The text fixes the outward form: costs
  // and the multiplier are strings, tokens are numbers, and the unset timing and error fields
  // shown are written as null rather than left out.
  EXPECT_EQ(
      record::to_compact(page->items[0]),
      R"({"requestId":"cost","providerId":"p1","appType":"codex","model":"unpriced","costMultiplier":"1.0",)"
      R"("inputTokens":0,"outputTokens":0,"cacheReadTokens":0,"cacheCreationTokens":0,"inputCostUsd":"0",)"
      R"("outputCostUsd":"0","cacheReadCostUsd":"0","cacheCreationCostUsd":"0","totalCostUsd":"0.5",)"
      R"("isStreaming":false,"latencyMs":5,"firstTokenMs":null,"durationMs":null,"statusCode":200,)"
      R"("errorMessage":null,"createdAt":5,"dataSource":"proxy","pricingKnown":true})");
}

TEST_F(RequestLogViewTest, EffectiveOnlyHidesSessionRowsAProxyRowCovers) {
  // The session rows are copies of this one with the same thread, model and token counts, so only
  // the time and the source set them apart.
  const UsageRow proxy{
      .request_id = "proxy", .model = "m", .input = 10, .output = 5, .created_at = 10'000, .thread_id = "t"};
  insert(proxy);
  auto session = [&](std::string id, std::int64_t at, std::int64_t status_of_proxy = 200) {
    UsageRow r = proxy;
    r.request_id = std::move(id);
    r.created_at = at;
    r.source = "codex_session";
    (void)status_of_proxy;
    return r;
  };
  // near lies 599 seconds after the proxy row and is hidden as its double. far lies 601 seconds
  // after it and stays, so the window ends around ten minutes.
  insert(session("near", 10'599));
  insert(session("far", 10'601));
  EXPECT_EQ(ids({.effective_only = true}), (std::vector<std::string>{"far", "proxy"}));
  EXPECT_EQ(ids({}), (std::vector<std::string>{"far", "near", "proxy"}));
  // A proxy row with a failed status no longer covers anything, and near is listed again beside
  // it.
  exec("UPDATE proxy_request_logs SET status_code = 404 WHERE request_id = 'proxy'");
  EXPECT_EQ(ids({.effective_only = true}), (std::vector<std::string>{"far", "near", "proxy"}));
}

TEST(RequestLogQueryRecord, ReadsObjectAndArrayFormsAndRefusesANullEffectiveOnly) {
  // A null optional field reads as absent, and the unknown key "x" is ignored.
  auto object =
      record::from_text<RequestLogListQuery>(R"({"limit":5,"status":null,"effectiveOnly":true,"x":1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->limit, 5u);
  EXPECT_FALSE(object->status);
  EXPECT_TRUE(object->effective_only);
  // In the array form the position names the field: the first value is the limit and the fourth
  // the provider id.
  auto array =
      record::from_text<RequestLogListQuery>(R"([3,null,null,"p",null,null,null,null,null,null,false])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->provider_id, "p");
  // effectiveOnly is a plain flag, so null is refused where the optional fields accept it. A
  // repeated key is refused rather than letting one value win, and a negative limit is refused
  // rather than raised to 1.
  EXPECT_FALSE(record::from_text<RequestLogListQuery>(R"({"effectiveOnly":null})"));
  EXPECT_FALSE(record::from_text<RequestLogListQuery>(R"({"limit":1,"limit":2})"));
  EXPECT_FALSE(record::from_text<RequestLogListQuery>(R"({"limit":-1})"));
}

}  // namespace
}  // namespace larkspan::request_log_view
