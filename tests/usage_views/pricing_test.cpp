/*
 * Checks how token prices reach the price table and how logged requests then get their costs. Rows
 * go into a per-fixture usage database through insert(), prices through price(), a pricing file or
 * a catalogue, and the expected costs are read back as exact strings with costs() or text(). A
 * cost is tokens times the price per million divided by 1,000,000, cut to six digits. An untouched
 * row keeps the plain "0", which differs from a computed "0.000000", and the checks lean on that
 * difference. The sync fixture adds a loopback catalogue host and global settings, which it resets
 * around its tests.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "proxy/model_routing/models_dev.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/log_capture.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "usage/cost_backfill.hpp"
#include "usage/model_pricing.hpp"
#include "usage_db.hpp"

namespace larkspan::services {
namespace {

using larkspan::testing::LogCapture;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::UsageRow;

class CostBackfillTest : public larkspan::testing::UsageDb {
 protected:
  // Joins the five cost columns in the order input, output, cache read, cache creation, total.
  // They are compared as stored text, so "0" (not priced) and "0.000000" (priced, but below a
  // millionth) stay distinct.
  std::string costs(const std::string& id) {
    return text(
        "SELECT input_cost_usd || ' ' || output_cost_usd || ' ' || cache_read_cost_usd || ' ' || "
        "cache_creation_cost_usd || ' ' || total_cost_usd FROM proxy_request_logs WHERE request_id = '" +
        id + "'");
  }
};

// The same rows come out however the log is walked: in batches that split the fixture
// anywhere (one row, two, three at a time, or the default) with the lock released between
// them, whole or up to a time after every row.
TEST_F(CostBackfillTest, PricesUnpricedRowsOnceHoweverTheLogIsWalked) {
  // Only an input price is given, so the output and cache parts of a priced row come out as
  // 0.000000.
  price("bf-model", "2.50");
  price("bf-free", "0");
  price("bf-tiny", "0.0015");
  using Run = std::function<AppResult<std::uint64_t>()>;
  const std::vector<std::pair<std::string, Run>> runs = {
      {"default batches", [&] { return cost_backfill::backfill_costs(*db); }},
      {"1 row per batch", [&] { return cost_backfill::backfill_costs(*db, {.rows = 1}); }},
      {"2 rows per batch", [&] { return cost_backfill::backfill_costs(*db, {.rows = 2}); }},
      {"3 rows per batch", [&] { return cost_backfill::backfill_costs(*db, {.rows = 3}); }},
      {"rows created before a later time, 2 rows per batch",
       [&] { return cost_backfill::backfill_costs_before(*db, 1, {.rows = 2}); }},
  };
  for (const auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    // The rounds reuse the same request ids, and rows priced in one round would leave the next
    // with nothing to do, so each starts from an empty log.
    exec("DELETE FROM proxy_request_logs");
    // With semantics 1 the cached tokens are part of the input and are taken off first: 1000 - 200
    // - 100 = 700, and 700 * 2.50 / 1,000,000 = 0.001750. The multiplier touches only the total:
    // 0.001750 * 1.5 = 0.002625.
    insert({.request_id = "spec",
            .model = "bf-model",
            .input = 1000,
            .cache_read = 200,
            .cache_creation = 100,
            .semantics = 1,
            .multiplier = "1.5"});
    // An unreadable multiplier counts as 1, so the total equals the input cost of 0.002500.
    insert({.request_id = "bad-multiplier", .model = "bf-model", .input = 1000, .multiplier = "abc"});
    insert({.request_id = "free", .model = "bf-free", .input = 1000});
    insert({.request_id = "already", .model = "bf-model", .input = 1000, .total_cost = "0.5"});
    // A total that is not a number is treated as unpriced and replaced. Nothing is subtracted from
    // the input here: 5000 cache reads against 1000 input tokens still give 0.002500 for the full
    // 1000.
    insert({.request_id = "text-total",
            .app_type = "claude",
            .model = "bf-model",
            .input = 1000,
            .cache_read = 5000,
            .total_cost = "n/a"});
    // The model has no price, so the requested model supplies it: 400 * 2.50 / 1,000,000 =
    // 0.001000.
    insert({.request_id = "by-request-model", .model = "unknown", .request_model = "bf-model", .input = 400});
    // A pricing model that is set decides alone. "nope" has no price, and there is no fall-back to
    // bf-model although that one is priced.
    insert(
        {.request_id = "pricing-model-decides", .model = "bf-model", .pricing_model = "nope", .input = 400});
    // One token at 0.0015 per million costs 0.0000000015, which is cut to 0.000000.
    insert({.request_id = "truncated", .model = "bf-tiny", .input = 1});
    insert({.request_id = "no-tokens", .model = "bf-model"});
    auto n = run();
    ASSERT_TRUE(n) << n.error().display();
    // The five are spec, bad-multiplier, text-total, by-request-model and truncated. A model with
    // a price of 0, a row with a total already and a row without tokens are neither counted nor
    // rewritten.
    EXPECT_EQ(*n, 5u);
    EXPECT_EQ(costs("spec"), "0.001750 0.000000 0.000000 0.000000 0.002625");
    EXPECT_EQ(costs("bad-multiplier"), "0.002500 0.000000 0.000000 0.000000 0.002500");
    EXPECT_EQ(costs("free"), "0 0 0 0 0");
    EXPECT_EQ(costs("already"), "0 0 0 0 0.5");
    EXPECT_EQ(costs("text-total"), "0.002500 0.000000 0.000000 0.000000 0.002500");
    EXPECT_EQ(costs("by-request-model"), "0.001000 0.000000 0.000000 0.000000 0.001000");
    EXPECT_EQ(costs("pricing-model-decides"), "0 0 0 0 0");
    EXPECT_EQ(costs("truncated"), "0.000000 0.000000 0.000000 0.000000 0.000000");
    EXPECT_EQ(costs("no-tokens"), "0 0 0 0 0");
    // The truncated row's total still reads as 0, but a price cannot change it any more.
    auto again = run();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
  }
}

// Before the roll-up folds the rows older than its cutoff, they are priced, with the rows
// between them by row id; the rows after the last older one wait for the start-up back-fill.
TEST_F(CostBackfillTest, BeforeACutoffPricesTheRowsUpToTheLastOlderOne) {
  price("bf-model", "2.50");
  // The vector order is the insertion order and so the row id order, which is deliberately not the
  // time order.
  const std::vector<std::pair<std::string, std::int64_t>> rows = {{"old-first", 10},
                                                                  {"new-between", 5'000},
                                                                  {"old-last", 999},
                                                                  {"at-cutoff", 1'000},
                                                                  {"new-after", 6'000}};
  for (const auto& [id, created] : rows)
    insert({.request_id = id, .model = "bf-model", .input = 1000, .created_at = created});
  // The cutoff is exclusive: old-first was created at 10, and a cutoff of 10 does not reach it.
  EXPECT_EQ(cost_backfill::backfill_costs_before(*db, 10).value(), 0u);  // none older than the first
  // The last row older than 1000 is old-last, third by row id, so the walk covers the first three
  // rows, new-between included. at-cutoff, created at exactly 1000, is not older and comes later.
  auto n = cost_backfill::backfill_costs_before(*db, 1'000, {.rows = 1});
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 3u);
  for (const auto* id : {"old-first", "new-between", "old-last"})
    EXPECT_EQ(costs(id), "0.002500 0.000000 0.000000 0.000000 0.002500") << id;
  for (const auto* id : {"at-cutoff", "new-after"}) EXPECT_EQ(costs(id), "0 0 0 0 0") << id;
}

// Start-up hands the back-fill to the blocking pool and goes on at once; while it runs the
// database lock is free between batches, so no other user of the database waits for the
// whole log, and every row ends up priced.
TEST_F(CostBackfillTest, TheBackgroundBackfillLetsOthersUseTheDatabaseBetweenBatches) {
  // Per row this makes 1000 * 2.50 / 1,000,000 + 100 * 10 / 1,000,000 = 0.0025 + 0.001 = 0.003500,
  // the total the polling below looks for.
  price("bf-model", "2.50", "10");
  // At 500 rows a batch this takes 40 batches, enough for the polling thread to get in between
  // some of them.
  constexpr int kRows = 20'000;
  {
    auto lock = db->lock();
    // One transaction and one prepared statement keep the 20,000 inserts quick. The block ends
    // after the commit, which gives the lock back before the back-fill is started.
    ASSERT_TRUE(lock->exec("BEGIN"));
    auto stmt = lock->prepare(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
        "output_tokens, "
        "total_cost_usd, latency_ms, status_code, created_at) VALUES (?1, 'p1', 'codex', 'bf-model', 1000, "
        "100, "
        "'0', 5, 200, 0)");
    ASSERT_TRUE(stmt) << stmt.error().display();
    for (int i = 0; i < kRows; ++i) {
      ASSERT_TRUE(stmt->bind_all("r" + std::to_string(i)));
      ASSERT_TRUE(stmt->run());
      ASSERT_TRUE(stmt->reset());
    }
    ASSERT_TRUE(lock->exec("COMMIT"));
  }
  std::future<AppResult<std::uint64_t>> running;
  {
    // Handed over while this thread holds the database: the call returns, the back-fill waits.
    auto lock = db->lock();
    running = cost_backfill::backfill_costs_in_background(db, {.rows = 500});
    // Not ready after 50 ms shows that the work waits for the lock held here rather than finishing
    // without it.
    EXPECT_NE(running.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  }
  // Between batches this thread gets the database and sees the log part priced: several
  // different partial counts, never a whole run under one lock.
  std::set<std::int64_t> partial;
  // Waiting for zero time only asks for the state, so the loop goes on reading the log until the
  // result is there.
  while (running.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    const auto priced = count("SELECT COUNT(*) FROM proxy_request_logs WHERE total_cost_usd = '0.003500'");
    // Counts of 0 and of all rows are left out, since a single run under one lock would show those
    // too. The set keeps a repeated count once.
    if (priced > 0 && priced < kRows) partial.insert(priced);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto n = running.get();
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE total_cost_usd = '0.003500'"), kRows);
  // Three different partial counts need the lock to have been free at three or more separate
  // moments of the run.
  EXPECT_GE(partial.size(), 3u) << "the back-fill kept the database for most of its run";
}

// Digits past the sixth are dropped, not rounded: 0.0000015 becomes 0.000001, not 0.000002. The
// cut goes towards zero for negative values as well, so -0.0000019 gives -0.000001, and short
// values are padded to six digits.
TEST(CostBackfillFormat, CutsAfterSixDigits) {
  using proxy::usage::Decimal;
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"0.0000015", "0.000001"},
                                                                         {"2", "2.000000"},
                                                                         {"-0.0000019", "-0.000001"},
                                                                         {"1.23456789", "1.234567"}}) {
    EXPECT_EQ(cost_backfill::truncate_six(*Decimal::parse(in)), out) << in;
  }
}

class PricingFileTest : public larkspan::testing::UsageDb {
 protected:
  // Replaces the file that apply_pricing_file reads, so a case needs no path of its own.
  void write(const std::string& text) {
    larkspan::testing::write_file(model_pricing::pricing_file_path(), text);
  }
  // Gives display name, input, output, cache read and cache creation prices as one string. Prices
  // are compared as stored text, so "4" and "4.0" would differ.
  std::string row(const std::string& id) {
    return text(
        "SELECT display_name || ' ' || input_cost_per_million || ' ' || output_cost_per_million || ' ' || "
        "cache_read_cost_per_million || ' ' || cache_creation_cost_per_million FROM model_pricing WHERE "
        "model_id = '" +
        id + "'");
  }
  // Builds one entry of the "models" list with the output price fixed at 2 and both cache prices
  // at 0. The id and price are pasted in unescaped, so neither may hold a quote or a backslash.
  // Spaces are kept, which lets callers check trimming.
  static std::string entry(const std::string& id, const std::string& input) {
    return R"({"modelId":")" + id + R"(","displayName":"N )" + id + R"(","inputCostPerMillion":")" + input +
           R"(","outputCostPerMillion":"2","cacheReadCostPerMillion":"0","cacheCreationCostPerMillion":"0"})";
  }
};

TEST_F(PricingFileTest, DefaultFileIsWrittenOnceAndChangesNothing) {
  const auto path = model_pricing::pricing_file_path();
  // Starts without a file, so that the first call has to create it. Removing a file that does not
  // exist is no error.
  std::filesystem::remove(path);
  // The table may already hold prices, so the count is compared with its own earlier value rather
  // than with 0.
  const auto before = count("SELECT COUNT(*) FROM model_pricing");
  auto first = model_pricing::apply_pricing_file(*db);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, 0u);
  EXPECT_EQ(larkspan::testing::read_file(path),
            "{\n  \"version\": 1,\n  \"modelsDevSync\": {\n    \"autoSyncEnabled\": false,\n    "
            "\"includeCommonModels\": true,\n    \"selectedModelKeys\": [],\n    "
            "\"excludedCommonModelKeys\": [],\n    "
            "\"lastSyncAt\": null,\n    \"lastSyncError\": null\n  },\n  \"models\": [],\n  "
            "\"deletedModelIds\": []\n}\n");
  // This call reads the file written by the first one, which shows that the default content is
  // itself accepted.
  auto second = model_pricing::apply_pricing_file(*db);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM model_pricing"), before);
}

TEST_F(PricingFileTest, EntriesDeletionsAndBackfill) {
  price("gone-model", "1");
  insert({.request_id = "u", .model = "file-model", .input = 1'000'000});
  // The id " file-model " is trimmed and so names the same model as the second entry, whose price
  // of 4 wins over 3. gone-model is both listed and deleted, and the deletion wins. The blank id
  // and the absent one have no effect.
  write(R"({"models":[)" + entry(" file-model ", " 3 ") + "," + entry("file-model", "4") + "," +
        entry("gone-model", "9") + R"(],"deletedModelIds":["gone-model"," ","absent"]})");
  auto n = model_pricing::apply_pricing_file(*db);
  ASSERT_TRUE(n) << n.error().display();
  // Two models end up different: file-model is new and gone-model is removed.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(row("file-model"), "N file-model 4 2 0 0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM model_pricing WHERE model_id = 'gone-model'"), 0);
  // Applying the file also prices the waiting rows: 1,000,000 tokens at 4 per million cost
  // 4.000000.
  EXPECT_EQ(text("SELECT total_cost_usd FROM proxy_request_logs WHERE request_id = 'u'"), "4.000000");
  auto again = model_pricing::apply_pricing_file(*db);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// A file is applied whole or not at all. The first case pairs a bad price with a deletion of
// keep-me, so a deletion carried out before the prices were checked would show up as a missing
// row.
TEST_F(PricingFileTest, RefusedFilesApplyNothing) {
  price("keep-me", "1");
  struct Case {
    std::string file;
    std::string error;
  };
  // The error is matched as a part of the displayed text, so "displayName" and "version" only
  // require that the message names the offending key. The cases cover a negative and an unreadable
  // price, a newer version, a blank id, a missing key, a repeated key and text after the JSON
  // value.
  const std::vector<Case> cases = {
      {R"({"models":[)" + entry("new-model", "-1") + R"(],"deletedModelIds":["keep-me"]})",
       "input_cost 价格不能为负数。\n当前值：-1 (input_cost price must be non-negative: -1)"},
      {R"({"models":[)" + entry("new-model", "abc") + "]}", "input_cost 价格无效: abc"},
      {R"({"version":2})", "设置错误: model-pricing.json version 2 is newer than supported version 1"},
      {R"({"models":[)" + entry(" ", "1") + "]}", "请填写模型标识。 (Model ID is required)"},
      {R"({"models":[{"modelId":"x"}]})", "displayName"},
      {R"({"version":1,"version":1})", "version"},
      {R"({"models":[]} trailing)", "无法读取 JSON 内容。"},
  };
  for (const auto& c : cases) {
    write(c.file);
    auto n = model_pricing::apply_pricing_file(*db);
    ASSERT_FALSE(n) << c.file;
    EXPECT_NE(n.error().display().find(c.error), std::string::npos) << n.error().display();
    EXPECT_EQ(count("SELECT COUNT(*) FROM model_pricing WHERE model_id IN ('keep-me')"), 1) << c.file;
    EXPECT_EQ(count("SELECT COUNT(*) FROM model_pricing WHERE model_id = 'new-model'"), 0) << c.file;
  }
  auto negative = model_pricing::validate_price("input_cost", "-1");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().code, "usage.invalidPrice");
  // An older version number and a file without any keys are both accepted, so the version and the
  // lists are optional.
  for (const auto* accepted : {R"({"version":0})", "{}"}) {
    write(accepted);
    EXPECT_TRUE(model_pricing::apply_pricing_file(*db)) << accepted;
  }
}

TEST_F(PricingFileTest, CataloguePrices) {
  // Both rows exist before the catalogue is applied. cat-gpt-high is not in the catalogue but
  // takes the prices of cat-gpt, while cat-gpt-low, which has no row, is not created.
  price("cat-gpt", "1", "1");
  price("cat-gpt-high", "1", "1");
  const auto catalogue = boost::json::parse(R"({
    "azure": {"models": {"cat-az": {"cost": {"input": 5, "output": 5}}}},
    "openai": {"models": {
      "cat-gpt": {"name": " GPT Cat ", "cost": {"input": 1.25, "output": 10, "cache_read": 0.125}},
      "cat-free": {"cost": {"input": 0, "output": 0}},
      "cat-text": {"cost": {"input": "1", "output": 2}},
      "cat-neg": {"cost": {"input": -1, "output": 2}},
      "cat-tiny": {"cost": {"input": 1e-7, "output": 0}},
      "cat-nocost": {"name": "x"}
    }},
    "anthropic": {"models": {"cat-shared": {"name": "From Anthropic", "cost": {"input": 3, "output": 15, "cache_write": 3.75}}}},
    "google": {"models": {"cat-shared": {"name": "From Google", "cost": {"input": 9, "output": 9}}}}
  })");
  auto n = model_pricing::apply_catalogue_prices(*db, catalogue);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(row("cat-gpt"), "GPT Cat 1.25 10 0.125 0");
  EXPECT_EQ(row("cat-gpt-high"), "GPT Cat 1.25 10 0.125 0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM model_pricing WHERE model_id = 'cat-gpt-low'"), 0);
  // Two providers list cat-shared, and the anthropic prices are the ones kept. Its missing
  // cache_read becomes 0.
  EXPECT_EQ(row("cat-shared"), "From Anthropic 3 15 0 3.75");
  // A price of 1e-7 is tiny but not zero, so the model is kept, unlike cat-free, whose prices are
  // both 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM model_pricing WHERE model_id = 'cat-tiny'"), 1);
  // Skipped in turn: a provider that is not used, prices that are all 0, a price given as text, a
  // negative price and an entry without costs.
  for (const char* skipped : {"cat-az", "cat-free", "cat-text", "cat-neg", "cat-nocost"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM model_pricing WHERE model_id = '") + skipped + "'"), 0)
        << skipped;
  // The four are cat-gpt, cat-gpt-high, cat-shared and cat-tiny. Applying the same catalogue again
  // counts nothing, since only real changes are counted.
  EXPECT_EQ(*n, 4u);
  auto again = model_pricing::apply_catalogue_prices(*db, catalogue);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  // A catalogue that is not an object changes nothing and is not an error.
  EXPECT_EQ(*model_pricing::apply_catalogue_prices(*db, boost::json::value("x")), 0u);
}

/// The start-up sync against a public model catalogue served on loopback.
class PricingSyncTest : public PricingFileTest {
 protected:
  // The settings are reset before the host is set, as the other order would wipe it. The model
  // catalogue state is reset last, so that nothing fetched by an earlier test answers in place of
  // the mock host.
  void SetUp() override {
    PricingFileTest::SetUp();
    settings::testing::reset_settings_store();
    settings::CatalogHostsSettings hosts;
    hosts.models_dev_origin = catalogue_host.base_url();
    ASSERT_TRUE(settings::set_catalog_hosts(hosts));
    proxy::model_routing::reset_models_dev_for_tests();
  }
  // The settings and the fetched catalogue are global and outlive the fixture, while the host they
  // refer to goes away with it, so both are reset for the tests that follow.
  void TearDown() override {
    proxy::model_routing::reset_models_dev_for_tests();
    settings::testing::reset_settings_store();
  }
  MockUpstream catalogue_host;
};

TEST_F(PricingSyncTest, CataloguePricesReachTheTableAndThePricingFileWins) {
  catalogue_host.set_reply(MockReply::json(200, R"({
    "openai": {"models": {
      "sync-cat": {"name": "Sync Cat", "cost": {"input": 2, "output": 8, "cache_read": 0.5}},
      "sync-mine": {"name": "Catalogue Mine", "cost": {"input": 7, "output": 7}}
    }},
    "unlisted": {"models": {"sync-other": {"cost": {"input": 1, "output": 1}}}}
  })"));
  // sync-mine is priced in the file and in the catalogue. The file's 1 and 2 must survive, not the
  // catalogue's 7 and 7.
  write(R"({"models":[)" + entry("sync-mine", "1") + "]}");
  insert({.request_id = "s", .model = "sync-cat", .input = 1'000'000});

  // The capture has to exist before the sync runs, or its log lines would be missed.
  LogCapture log;
  larkspan::testing::run_on_runtime(
      model_pricing::sync_catalogue(db, model_pricing::models_dev_catalogue_source()));
  ASSERT_TRUE(log.contains("[Pricing] 已从模型目录同步价格")) << log.text();

  EXPECT_EQ(row("sync-cat"), "Sync Cat 2 8 0.5 0");
  EXPECT_EQ(row("sync-mine"), "N sync-mine 1 2 0 0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM model_pricing WHERE model_id = 'sync-other'"), 0);
  // The sync prices waiting rows too: 1,000,000 tokens at 2 per million cost 2.000000.
  EXPECT_EQ(text("SELECT total_cost_usd FROM proxy_request_logs WHERE request_id = 's'"), "2.000000");
  EXPECT_TRUE(log.contains(proxy::model_routing::models_dev_cache_path().string())) << log.text();
  // This one is an ASSERT because the next lines index the first request.
  ASSERT_EQ(catalogue_host.request_count(), 1u);
  EXPECT_EQ(catalogue_host.requests()[0].target, "/api.json");
  EXPECT_EQ(catalogue_host.requests()[0].header("accept"), "application/json");
}

TEST_F(PricingSyncTest, WithoutACatalogueThePricesStay) {
  // The body is valid JSON, and an empty catalogue would leave the prices alone as well, so it is
  // the log line that shows the failed status was noticed.
  catalogue_host.set_reply(MockReply::json(500, "{}"));
  price("sync-kept", "3", "4");
  const auto before = row("sync-kept");
  LogCapture log;
  larkspan::testing::run_on_runtime(
      model_pricing::sync_catalogue(db, model_pricing::models_dev_catalogue_source()));
  EXPECT_TRUE(log.contains("[Pricing] 模型目录不可用")) << log.text();
  EXPECT_EQ(row("sync-kept"), before);
}

}  // namespace
}  // namespace larkspan::services
