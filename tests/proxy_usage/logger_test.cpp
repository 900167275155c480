/*
 * Writes usage and failure rows into a new database under a temporary home and reads them back
 * with SQL, then checks how cost settings and model prices are found. The fixture opens the
 * database and stores one price, its request helper builds a reply that matches that price, and
 * the tests vary single fields of it. Costs are compared as the text stored in the columns, so a
 * change of scale fails just as a change of value does.
 */
#include "proxy/usage/logger/logger.hpp"

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "proxy/usage/usage_stats/usage_stats.hpp"
#include "support/temp_home.hpp"

using namespace larkspan;
using namespace larkspan::proxy::usage;
using namespace larkspan::proxy::usage::logger;

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
    // The four prices are per million tokens: input, output, cache read, cache creation. They are
    // the figures behind the costs expected further down.
    exec("INSERT OR REPLACE INTO model_pricing VALUES ('test-model-x','X','1.25','10','0.125','0')");
  }
  // ASSERT_TRUE in a helper returns from the helper alone, so a failed statement marks the test as
  // failed but its body carries on.
  void exec(const std::string& sql) {
    auto lock = db->lock();
    auto r = lock->exec(sql);
    ASSERT_TRUE(r) << r.error().display();
  }
  // A failing query gives -1, which no real count can equal. The condition is pasted into the
  // statement as it stands, so callers pass complete SQL.
  std::int64_t count(const std::string& where = "1=1") {
    auto lock = db->lock();
    return lock->query_int("SELECT COUNT(*) FROM proxy_request_logs WHERE " + where).value_or(-1);
  }
  // An error is turned into text, so the comparison in the test fails with the database's message
  // in view.
  std::string text(const std::string& sql) {
    auto lock = db->lock();
    auto v = lock->query_text(sql);
    return v ? *v : "<error: " + v.error().display() + ">";
  }
  // The 1000 cached tokens are part of the input count: 1200 leaves 200 to be charged at the full
  // input price.
  UsageLogRequest request(std::uint32_t input = 1200, std::uint32_t output = 300) {
    UsageLogRequest r;
    r.usage.input_tokens = input;
    r.usage.output_tokens = output;
    r.usage.cache_read_tokens = 1000;
    r.usage.response_id = "resp_1";
    r.provider_id = "p1";
    r.app_type = "codex";
    r.model = "test-model-x";
    r.request_model = "test-model-x";
    r.pricing_model = "test-model-x";
    // Built from the usage, so the response id must already be set. The token counts do not show
    // in the id, which lets two requests with different counts share one.
    r.request_id = build_request_id(r.app_type, r.provider_id, r.usage);
    r.status_code = 200;
    r.latency_ms = 42;
    r.turn.thread_id = "t1";
    return r;
  }

  // Declared before the database pointer because members are destroyed in reverse order: the
  // fixture lets go of the database before the home goes away.
  larkspan::testing::TempHome home;
  std::shared_ptr<database::Database> db;
};

}  // namespace

TEST_F(LoggerTest, WritesThePricedRowOnceForTheSameReply) {
  auto row = price_usage_row(*db, request());
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(count(), 1);
  const std::string id = "'session:codex:p1:resp_1'";
  // Joining with || gives NULL if any column is NULL, so one missing cost spoils the whole text.
  // Expected costs: 200 x 1.25, 300 x 10 and 1000 x 0.125, each over a million, add up to
  // 0.003375.
  EXPECT_EQ(text("SELECT input_cost_usd || '|' || output_cost_usd || '|' || cache_read_cost_usd || '|' || "
                 "cache_creation_cost_usd || '|' || total_cost_usd || '|' || cost_multiplier || '|' || "
                 "input_token_semantics || '|' || data_source FROM proxy_request_logs WHERE request_id = " +
                 id),
            "0.00025|0.003|0.000125|0|0.003375|1|1|proxy");
  ASSERT_TRUE(price_usage_row(*db, request()));
  EXPECT_EQ(count(), 1);
}

// Both requests carry resp_1 but different counts, so the second is a different reply and must not
// be dropped as a repeat. Its key is the usual id, the word collision and 64 more characters.
TEST_F(LoggerTest, AReusedIdWithOtherCountsGoesUnderTheCollisionKey) {
  ASSERT_TRUE(price_usage_row(*db, request()));
  ASSERT_TRUE(price_usage_row(*db, request(1300, 10)));
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(count("request_id LIKE 'session:codex:p1:resp_1:collision:%' AND length(request_id) = " +
                  std::to_string(std::string("session:codex:p1:resp_1:collision:").size() + 64)),
            1);
  // Repeating the second request adds no row, so the collision key has to come out the same for
  // the same request.
  ASSERT_TRUE(price_usage_row(*db, request(1300, 10)));
  EXPECT_EQ(count(), 2);
}

// The existing row has the same id and no token counts given, yet it is not treated as a
// collision: the row from the session log gives way to the one from the proxy.
TEST_F(LoggerTest, ASessionLogRowIsReplaced) {
  exec(
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, "
      "created_at, "
      "data_source) VALUES ('session:codex:p1:resp_1', 'p1', 'codex', 'x', 1, 200, 1, 'session_log')");
  ASSERT_TRUE(price_usage_row(*db, request()));
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(text("SELECT data_source FROM proxy_request_logs"), "proxy");
}

TEST_F(LoggerTest, UnpricedModelsWriteZeroCosts) {
  // The requested model still names the priced one, so the zero costs also show that its price is
  // not used in place of the missing one.
  auto r = request();
  r.pricing_model = "unknown";
  r.model = "unknown";
  ASSERT_TRUE(price_usage_row(*db, r));
  EXPECT_EQ(text("SELECT total_cost_usd || '|' || input_cost_usd FROM proxy_request_logs"), "0|0");
}

TEST_F(LoggerTest, FailedRequestRow) {
  FailedRequestLog log;
  log.request_id = "f-1";
  log.provider_id = "p1";
  log.app_type = "codex";
  log.model = "m";
  log.error_message = "The stream ended before the response completed";
  log.status_code = 502;
  log.is_streaming = true;
  ASSERT_TRUE(write_failed_request_row(*db, log));
  // A failed request names no separate requested model, so that column repeats the model. The
  // pricing model stays NULL and needs COALESCE, or the joined text would itself be NULL. The
  // multiplier is stored here as 1.0, while a priced row has 1.
  EXPECT_EQ(
      text("SELECT request_model || '|' || COALESCE(pricing_model, 'NULL') || '|' || input_tokens || '|' || "
           "total_cost_usd || "
           "'|' "
           "|| cost_multiplier || '|' || status_code || '|' || is_streaming || '|' || error_message FROM "
           "proxy_request_logs"),
      "m|NULL|0|0|1.0|502|1|The stream ended before the response completed");
}

TEST_F(LoggerTest, CostSettingsFromTheApplicationRowAndTheProvider) {
  // An UPDATE changes existing rows only, so this relies on a newly opened database already having
  // a row for the application.
  exec(
      "UPDATE proxy_config SET default_cost_multiplier = '1.50', pricing_model_source = 'request' WHERE "
      "app_type = "
      "'codex'");
  auto s = resolve_cost_multiplier(*db, "none", "codex");
  EXPECT_EQ(s.multiplier.to_string(), "1.50");
  EXPECT_EQ(s.mode, "request");
  exec(
      "UPDATE proxy_config SET default_cost_multiplier = 'abc', pricing_model_source = 'Request' WHERE "
      "app_type = "
      "'claude'");
  // Neither stored text comes back: abc is no number, and Request differs in case from the
  // accepted request. The expected answers are a multiplier of 1 and the response mode.
  auto bad = resolve_cost_multiplier(*db, "none", "claude-desktop");
  EXPECT_EQ(bad.multiplier.to_string(), "1");
  EXPECT_EQ(bad.mode, "response");
}

TEST(PricingLookup, Candidates) {
  using services::usage_stats::pricing_candidates;
  auto c = pricing_candidates("anthropic.claude-sonnet-4-5-20250929-v1:0");
  // The order is part of the result. The :0 goes first, then -v1, then the date, then the
  // anthropic. prefix, after which the longer forms follow again without that prefix.
  std::vector<std::string> expected{"anthropic.claude-sonnet-4-5-20250929-v1",
                                    "anthropic.claude-sonnet-4-5-20250929",
                                    "anthropic.claude-sonnet-4-5",
                                    "claude-sonnet-4-5",
                                    "claude-sonnet-4-5-20250929",
                                    "claude-sonnet-4-5-20250929-v1"};
  EXPECT_EQ(c, expected);
  // Everything up to the last slash is dropped, and the dotted version gets a dashed twin.
  EXPECT_EQ(pricing_candidates("openrouter/anthropic/claude-opus-4.1"),
            (std::vector<std::string>{"claude-opus-4.1", "claude-opus-4-1"}));
  EXPECT_EQ(pricing_candidates("GPT-5.1-Codex-High"),
            (std::vector<std::string>{"gpt-5.1-codex-high", "gpt-5.1-codex"}));
  EXPECT_EQ(pricing_candidates("claude-deepseek-v3"),
            (std::vector<std::string>{"claude-deepseek-v3", "claude-deepseek", "deepseek", "deepseek-v3"}));
  // Four trailing digits are not taken for a date. Six are if they form one: 250131 is cut off
  // below, but 251331 would have month 13 and stays.
  EXPECT_EQ(pricing_candidates("kimi-k2-0905"), (std::vector<std::string>{"kimi-k2-0905"}));
  EXPECT_EQ(pricing_candidates("o3-mini-250131"), (std::vector<std::string>{"o3-mini-250131", "o3-mini"}));
  EXPECT_EQ(pricing_candidates("o3-mini-251331"), (std::vector<std::string>{"o3-mini-251331"}));
  EXPECT_TRUE(pricing_candidates(" Unknown ").empty());
}

namespace {

// The prefix pass prices a name the table only lists with a suffix: the shortest stored id
// that begins with the candidate and a dash, and only for candidates specific enough.
TEST_F(LoggerTest, PrefixPassPricesByTheShortestLongerId) {
  // The longer id goes in first and at twice the price, so taking the first match by insertion
  // would give 30 and fail.
  exec(
      "INSERT OR REPLACE INTO model_pricing VALUES "
      "('claude-opus-4-1-20250805-thinking','T','30','150','0','0')");
  exec(
      "INSERT OR REPLACE INTO model_pricing VALUES ('claude-opus-4-1-20250805','O','15','75','1.5','18.75')");
  exec("INSERT OR REPLACE INTO model_pricing VALUES ('gpt-9-mini-2026','G','2','8','0','0')");
  exec("INSERT OR REPLACE INTO model_pricing VALUES ('o9-preview','P','3','12','0','0')");
  const struct {
    const char* model;
    std::optional<std::string> input;
  } cases[] = {
      {"claude-opus-4-1", "15"},                       // the shorter of the two dated ids
      {"openrouter/anthropic/claude-opus-4.1", "15"},  // its dashed form takes part
      {"claude-opus", std::nullopt},                   // one dash: never by prefix
      {"claude-opus-4", std::nullopt},                 // two dashes: not specific enough
      {"gpt-9-mini", "2"},                             // gpt- with two dashes
      {"gpt-9", std::nullopt},                         // gpt- with one dash
      {"o9", std::nullopt},                            // no dash
      {"o9-preview", "3"},                             // exact
  };
  // The lookup works on the bare connection, so the lock is held across the loop. The rows are
  // inserted beforehand because exec takes this same lock.
  auto lock = db->lock();
  for (const auto& c : cases) {
    auto found = services::usage_stats::lookup_model_pricing(lock.conn(), c.model);
    ASSERT_TRUE(found) << c.model << ": " << found.error().display();
    // Two layers: the outer result tells whether the query worked, the inner one whether a price
    // exists. A model without a price is an empty answer, not an error.
    EXPECT_EQ(*found ? std::optional<std::string>((*found)->input) : std::nullopt, c.input) << c.model;
  }
}

}  // namespace
