// The legacy configuration import, the MCP list and the single-row queries.
#include "database/dao/mcp.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/queries.hpp"
#include "database/migration/legacy_import.hpp"
#include "db_test_support.hpp"

namespace larkspan::database::testing {
namespace {

namespace q = dao::queries;
using app_config::MultiAppConfig;

app_config::Provider provider(std::string id, std::string name) {
  app_config::Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  // The auth part is there for the import to act on: Codex providers lose it, and the text sk-1
  // must not turn up in stored settings.
  p.settings_config = boost::json::object{{"auth", boost::json::object{{"OPENAI_API_KEY", "sk-1"}}},
                                          {"config", "model = \"m\"\n"}};
  return p;
}

MultiAppConfig legacy() {
  MultiAppConfig c = app_config::default_multi_app_config();
  auto& codex = c.apps["codex"];
  // The map key and the inner id differ; the import stores the provider under the map key, key-a.
  codex.providers.insert_or_assign("key-a", provider("inner-id", "A"));
  codex.providers.insert_or_assign("b", provider("b", "B"));
  codex.current = "key-a";
  auto& claude = c.apps["claude"];
  claude.providers.insert_or_assign("c", provider("c", "C"));
  claude.current = "C";  // exact comparison: no current provider
  app_config::McpServer server;
  server.id = "s1";
  server.name = "Search";
  server.server = boost::json::object{{"command", "npx"}};
  server.apps.codex = true;
  c.mcp.servers->insert_or_assign("s1", server);
  c.common_config_snippets.codex = "x = 1";
  return c;
}

TEST_F(DbTest, LegacyImportIsRepeatableAndCleansCodexSettings) {
  auto db = open();
  const auto config = legacy();
  ASSERT_TRUE(migration::import_legacy_config(*db, config));
  // The second run meets the rows of the first; three providers must remain, not six.
  ASSERT_TRUE(migration::import_legacy_config(*db, config));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM providers"), 3);
  EXPECT_EQ(dao::providers::get_current_provider_id(*db, "codex").value(),
            std::optional<std::string>("key-a"));
  EXPECT_FALSE(dao::providers::get_current_provider_id(*db, "claude").value());
  auto a = dao::providers::get_provider_by_id(*db, "key-a", "codex").value();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->settings_config, (boost::json::value(boost::json::object{{"config", "model = \"m\"\n"}})));
  auto c = dao::providers::get_provider_by_id(*db, "c", "claude").value();
  ASSERT_TRUE(c && c->settings_config.as_object().contains("auth"));
  // Provider c still has its auth member when read back, yet the column text does not contain the
  // key in plain form.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM providers WHERE settings_config LIKE '%sk-1%'"), 0);
  // Empty tags are stored as [], followed here by the Claude, Codex and Gemini flags 0, 1, 0.
  EXPECT_EQ(
      query_text(*db, "SELECT tags || enabled_claude || enabled_codex || enabled_gemini FROM mcp_servers"),
      "[]010");
  EXPECT_EQ(query_text(*db, "SELECT value FROM settings WHERE key='common_config_codex'"), "x = 1");
  // A snippet that was not set leaves no row, not an empty one.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM settings WHERE key='common_config_claude'"), 0);
}

TEST_F(DbTest, LegacyImportIsAllOrNothing) {
  auto db = open();
  auto config = legacy();
  auto bad = provider("z", "Z");
  // This fits an unsigned 64-bit number but is above 9223372036854775807, the largest integer
  // SQLite can store.
  bad.sort_index = 9'300'000'000'000'000'000ULL;
  config.apps["codex"].providers.insert_or_assign("z", bad);
  auto r = migration::import_legacy_config(*db, config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid sort index: 9300000000000000000");
  // The good providers and the MCP server of the same record must be absent too, so one bad value
  // leaves the database as it was before the import.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM providers"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM mcp_servers"), 0);
}

TEST_F(DbTest, EmptyLegacyRecordImportsNothing) {
  auto db = open();
  MultiAppConfig empty;
  ASSERT_TRUE(migration::import_legacy_config(*db, empty));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM providers"), 0);
}

TEST_F(DbTest, McpListOrderAndLenientColumns) {
  auto db = open();
  exec(*db,
       "INSERT INTO mcp_servers (id, name, server_config, tags, enabled_claude, enabled_codex, "
       "enabled_gemini) "
       "VALUES ('b', 'Same', '{\"x\":1}', 'a,b', 1, 0, 1), ('a', 'Same', 'not json', '[\"t\"]', 0, 1, 0), "
       "('c', 'Alpha', '{}', '[]', 0, 0, 0)");
  auto all = dao::mcp::get_all_mcp_servers(*db).value();
  std::vector<std::string> ids;
  for (const auto& [id, s] : all) ids.push_back(id);
  // Sorted by name, then by id: Alpha comes first, and the two rows named Same follow as a, b
  // although b was inserted first.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  // Unreadable text costs just its own column: server becomes null while the tags of the same row
  // are still read. In row b the tags a,b are not JSON and become an empty list.
  EXPECT_TRUE(all.get("a")->server.is_null());
  EXPECT_EQ(all.get("a")->tags, std::vector<std::string>{"t"});
  EXPECT_TRUE(all.get("b")->tags.empty());
  EXPECT_TRUE(all.get("b")->apps.claude);
  EXPECT_FALSE(all.get("b")->apps.codex);
}

TEST_F(DbTest, SingleRowQueries) {
  auto db = open();
  exec(*db,
       "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
       "cache_read_tokens, "
       "output_tokens, total_cost_usd, latency_ms, status_code, created_at, thread_id, "
       "input_token_semantics) VALUES "
       "('r1', 'codex-official', 'codex', 'm', 100, 50, 10, '0.5', 1, 200, 1000, 't1', 2), "
       "('r2', 'other', 'codex', 'm', 100, 0, 10, '0.25', 1, 200, 2000, 't1', 0), "
       "('r3', 'other', 'codex', 'm', 1, 0, 1, '9', 1, 500, 3000, 't1', 0);"
       "INSERT INTO providers (id, app_type, name, settings_config) VALUES ('p', 'codex', 'P', '{}');"
       "INSERT INTO provider_health (provider_id, app_type, consecutive_failures, updated_at) VALUES "
       "('p', 'codex', 4294967297, 'now');");
  // Held to the end of the test, so everything below goes through the connection and not through
  // the Database overloads, which would take the lock again.
  auto lock = db->lock();
  Connection& c = lock.conn();

  const q::SqlValue none_params[] = {std::string("nobody")};
  auto empty = q::usage_totals(c, "thread_id = ?1", none_params).value();
  EXPECT_EQ(empty.request_count, 0u);
  EXPECT_EQ(empty.total_cost_usd, 0.0);
  // With no matching rows the sums are zero, and the percentage has no value, as there is nothing
  // to divide by.
  EXPECT_FALSE(empty.cache_hit_pct());

  const q::SqlValue thread[] = {std::string("t1")};
  auto totals = q::usage_totals(c, "thread_id = ?1", thread).value();
  EXPECT_EQ(totals.request_count, 3u);
  // 0.5 + 0.25 + 9: the row with status 500 counts too. Of the three, r1 from codex-official makes
  // up the official cost.
  EXPECT_DOUBLE_EQ(totals.total_cost_usd, 9.75);
  EXPECT_DOUBLE_EQ(totals.official_cost_usd, 0.5);
  // r1 has semantics 2, so its 50 cache reads are added to its input: 150 + 100 + 1 = 251. The hit
  // rate is 50 of 251, about 19.9 percent.
  EXPECT_EQ(totals.prompt_tokens, 251u);
  EXPECT_DOUBLE_EQ(totals.cache_hit_pct().value_or(0), 50.0 * 100.0 / 251.0);

  auto state = q::thread_official_state(c, "t1").value();
  EXPECT_EQ(state.latest_provider, std::optional<std::string>("other"));
  EXPECT_TRUE(state.official_answered);
  // An unknown thread is a success with an empty state, not an error.
  auto none = q::thread_official_state(c, "t2").value();
  EXPECT_FALSE(none.latest_provider);
  EXPECT_FALSE(none.official_answered);

  // 4294967297 is 2^32 + 1; the count comes back as its low 32 bits, which is 1. A missing row
  // counts as 0.
  EXPECT_EQ(q::consecutive_failures(c, "p", "codex"), 1u);
  EXPECT_EQ(q::consecutive_failures(c, "q", "codex"), 0u);
  EXPECT_DOUBLE_EQ(q::official_cost_since(c, 0).value(), 0.5);
  EXPECT_EQ(q::find_usage_by_request_id(c, "r2").value()->provider_id, "other");
  EXPECT_FALSE(q::find_usage_by_request_id(c, "nope").value());

  // Prices: case-insensitive exact match preferring the same case; prefix needs the dash.
  exec(c,
       "INSERT INTO model_pricing VALUES ('My-Model', 'x', '1', '1', '0', '0'), ('my-model', 'y', '2', '2', "
       "'0', "
       "'0'), ('base-long-name', 'z', '3', '3', '0', '0'), ('base-l', 'w', '4', '4', '0', '0'), ('basex', "
       "'v', "
       "'5', '5', '0', '0')");
  EXPECT_EQ(q::exact_price(c, "my-model").value()->input, "2");
  // Neither stored spelling matches exactly, so the check accepts either row; their prices, 1 and
  // 2, are both one character long.
  EXPECT_EQ(q::exact_price(c, "MY-MODEL").value()->input.size(), 1u);
  // base-long-name and base-l both continue with a dash, and base-l, the shorter, is returned;
  // basex has no dash and is no candidate.
  EXPECT_EQ(q::prefix_price(c, "base").value()->input, "4");
  EXPECT_FALSE(q::exact_price(c, "missing").value());

  EXPECT_FALSE(q::recent_access_failures(c, 0).value());
}

}  // namespace
}  // namespace larkspan::database::testing

#include "database/startup.hpp"

namespace larkspan::database::testing {
namespace {

TEST_F(DbTest, StartupImportsALegacyFileAndArchivesIt) {
  const auto legacy_path = home.data_dir() / "config.json";
  larkspan::testing::write_file(
      legacy_path,
      R"({"version":2,"codex":{"providers":{"p1":{"id":"p1","name":"P","settingsConfig":{"config":"a = 1\n"}}},)"
      R"("current":"p1"},"mcp":{"servers":{}}})");
  startup::StartupIo io;
  // A question about retrying means that a step failed. ADD_FAILURE is used because FAIL returns
  // without a value, which a function returning bool cannot do.
  io.ask_retry_migration = [](const AppError& e) {
    ADD_FAILURE() << e.display();
    return false;
  };
  io.exit_process = [](int) { FAIL() << "must not exit"; };
  // Loading comes before opening: once the database file exists, the legacy file is ignored, as
  // the last check shows.
  auto legacy = startup::load_legacy_at_startup(home.path() / ".codex", io);
  ASSERT_TRUE(legacy);
  auto started = startup::open_at_startup(db_path(), {}, io);
  ASSERT_TRUE(started.db);
  startup::import_legacy_at_startup(started.db, *legacy, io);
  EXPECT_FALSE(std::filesystem::exists(legacy_path));
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "config.json.migrated"));
  EXPECT_EQ(dao::providers::get_current_provider_id(*started.db, "codex").value(),
            std::optional<std::string>("p1"));
  // With the database in place, a legacy file is not loaded again.
  larkspan::testing::write_file(legacy_path, "{}");
  EXPECT_FALSE(startup::load_legacy_at_startup(home.path() / ".codex", io));
}

}  // namespace
}  // namespace larkspan::database::testing
