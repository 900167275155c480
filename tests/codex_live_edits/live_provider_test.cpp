#include "codex/live/live_provider.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "codex/config/codex_config.hpp"
#include "codex/mcp_codex/mcp_codex.hpp"
#include "codex_live_edits/live_fixture.hpp"
#include "support/log_capture.hpp"

namespace larkspan::codex_live {
namespace {

namespace json = boost::json;
using larkspan::testing::CodexHome;
using larkspan::testing::read_file;
using larkspan::testing::write_file;

TEST(RemoveManagedMcpServers, OnlyTheProgramsServersGo) {
  const std::string live =
      "model = \"m\" # mine\n\n[mcp_servers.docs]\ncommand = \"docs\"\nenabled = "
      "false\n_larkspan_managed = true\n\n[mcp_servers.mine]\n"
      "command = \"mine\"\n";
  EXPECT_EQ(remove_managed_mcp_servers(live, {"docs", "other"}).value(),
            "model = \"m\" # mine\n\n[mcp_servers.mine]\ncommand = \"mine\"\n");
  // A table of a managed id without the marker (or with a marker that is not the boolean
  // true) is the user's own: it stays, byte for byte, with the warning.
  for (const std::string users :
       {"[mcp_servers.docs]\ncommand = \"my-docs\"\n", "[mcp_servers.docs]\n_larkspan_managed = \"true\"\n",
        "mcp_servers = { docs = { command = \"x\", _larkspan_managed = false } }\n"}) {
    testing::LogCapture log;
    EXPECT_EQ(remove_managed_mcp_servers(users, {"docs"}).value(), users);
    EXPECT_TRUE(
        log.contains("config.toml 的 [mcp_servers.docs] 不是 Larkspan 投影的条目，保留用户内容，不覆盖"))
        << users;
  }
  EXPECT_EQ(remove_managed_mcp_servers("[mcp.servers.x]\ncommand = \"x\"\n", {}).value(), "");
  EXPECT_EQ(remove_managed_mcp_servers("[mcp]\nother = 1\n[mcp.servers.x]\nurl = \"u\"\n", {}).value(),
            "[mcp]\nother = 1\n");
  // Nothing removed: the text stays byte for byte (an empty [mcp] included).
  EXPECT_EQ(remove_managed_mcp_servers("[mcp]\n\n[mcp_servers.mine]\nx=1\n", {"docs"}).value(),
            "[mcp]\n\n[mcp_servers.mine]\nx=1\n");
  EXPECT_EQ(
      remove_managed_mcp_servers("[mcp]\n\n[mcp_servers.docs]\nx=1\n_larkspan_managed = true\n", {"docs"})
          .value(),
      "");
  EXPECT_EQ(remove_managed_mcp_servers("not = [toml", {"docs"}).value(), "not = [toml");
  EXPECT_FALSE(remove_managed_mcp_servers("mcp = [", {"docs"}));
}

TEST(TomlContains, TablesKeyByKeyValuesByEquality) {
  const auto whole =
      codex_config::parse_document("a = 1\nb = { c = 2, d = [1, 2] }\n").value().get({}).value();
  const auto part = [](std::string_view text) {
    return codex_config::parse_document(text).value().get({}).value();
  };
  EXPECT_TRUE(toml_contains(whole, part("b = { c = 2 }")));
  EXPECT_TRUE(toml_contains(whole, part("[b]\nc = 2\nd = [1, 2]\n")));
  EXPECT_FALSE(toml_contains(whole, part("b = { c = \"2\" }")));
  EXPECT_FALSE(toml_contains(whole, part("d = 1")));
  EXPECT_FALSE(toml_contains(whole, part("b = { d = [2, 1] }")));
  EXPECT_TRUE(toml_contains(whole, part("")));
}

TEST(StripBearerTokenLines, RecognisedLinesGoOthersEmptyTheText) {
  const std::string kept =
      strip_bearer_token_lines(
          "a = [\n  experimental_bearer_token = \"x\"\n# experimental_bearer_token = old\n"
          "model_providers.p.experimental_bearer_token = 'y'\nb = 1")
          .value();
  EXPECT_EQ(kept, "a = [\nb = 1");
  EXPECT_FALSE(strip_bearer_token_lines("experimental_bearer_token = x\n"));
  EXPECT_FALSE(strip_bearer_token_lines("experimental_bearer_token = \"\"\"x\n"));
  EXPECT_FALSE(strip_bearer_token_lines("myexperimental_bearer_token = \"x\"\n"));
  EXPECT_FALSE(strip_bearer_token_lines("experimental_bearer_token\n"));
}

TEST(SanitizeProviderSettings, Table) {
  const std::string custom_config =
      "model_provider = \"relay\"\nexperimental_bearer_token = \"root\"\n[model_providers.relay]\nname = "
      "\"Relay\"\n"
      "base_url = \"https://relay.example/v1\"\n";
  struct Case {
    std::string name;
    json::value settings;
    std::optional<std::string> category;
    json::value expected;
  };
  const std::vector<Case> cases = {
      {"custom: the API key lands in the current entry",
       json::value{{"config", custom_config}, {"auth", {{"OPENAI_API_KEY", " sk-1 "}}}, {"name", "x"}},
       "custom",
       json::value{{"config",
                    "model_provider = \"relay\"\n[model_providers.relay]\nname = \"Relay\"\n"
                    "base_url = \"https://relay.example/v1\"\nexperimental_bearer_token = \"sk-1\"\n"}}},
      {"official: no token at all",
       json::value{{"config", custom_config}, {"auth", {{"OPENAI_API_KEY", "sk-1"}}}}, "official",
       json::value{{"config",
                    "model_provider = \"relay\"\n[model_providers.relay]\nname = \"Relay\"\n"
                    "base_url = \"https://relay.example/v1\"\n"}}},
      {"custom: the top-level token moves into the entry",
       json::value{{"config", custom_config}, {"modelCatalog", {{"models", json::array()}}}}, "custom",
       json::value{{"modelCatalog", {{"models", json::array()}}},
                   {"config",
                    "model_provider = \"relay\"\n[model_providers.relay]\nname = \"Relay\"\n"
                    "base_url = \"https://relay.example/v1\"\nexperimental_bearer_token = \"root\"\n"}}},
      {"a managed connection keeps its key like a third party's",
       json::value{{"config",
                    "model_provider = \"lk-dev-managed\"\n[model_providers.lk-dev-managed]\nname = \"M\"\n"},
                   {"auth", {{"OPENAI_API_KEY", "sk-managed"}}}},
       "lk-dev-managed",
       json::value{{"config",
                    "model_provider = \"lk-dev-managed\"\n[model_providers.lk-dev-managed]\nname = \"M\"\n"
                    "experimental_bearer_token = \"sk-managed\"\n"}}},
      {"a config that is a number", json::value{{"config", 5}}, "custom", json::value{{"config", ""}}},
      {"settings that are an array", json::array{1}, "custom", json::object()},
      {"no config", json::value{{"auth", {{"OPENAI_API_KEY", "k"}}}}, "custom", json::object()},
      {"unparsable: token lines removed",
       json::value{{"config",
                    "x = [\n  experimental_bearer_token = \"a\"\nmodel_providers.p.experimental_bearer_token "
                    "= 'b'\n"}},
       "custom", json::value{{"config", "x = [\n"}}},
      {"unparsable: unknown token line empties the text",
       json::value{{"config", "x = [\nexperimental_bearer_token = bare\n"}}, "custom",
       json::value{{"config", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_provider_settings(c.settings, c.category), c.expected) << c.name;
  }
  // The entry token wins over the API key.
  const auto both = sanitize_provider_settings(
      json::value{
          {"config", "model_provider = \"p\"\n[model_providers.p]\nexperimental_bearer_token = \"entry\"\n"},
          {"auth", {{"OPENAI_API_KEY", "key"}}}},
      "aggregator");
  EXPECT_EQ(both.at("config"),
            "model_provider = \"p\"\n[model_providers.p]\nexperimental_bearer_token = \"entry\"\n");
}

TEST(WriteLiveProviderConfig, MergesIntoTheLiveFilesAndWritesTheCatalogue) {
  CodexHome codex;
  write_file(codex.path() / "config.toml",
             "# my settings\napproval_policy = \"on-request\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n"
             "_larkspan_managed = true\n\n[mcp_servers.mine]\ncommand = \"mine\"\n");
  const std::string provider =
      "model = \"m1\"\nmodel_provider = \"relay\"\n[model_providers.relay]\nname = \"Relay\"\n"
      "base_url = \"https://relay.example/v1\"\nwire_api = \"responses\"\n";
  const json::value settings = {{"modelCatalog", {{"models", json::array{json::object{{"model", "m1"}}}}}}};
  auto written =
      write_live_provider_config(settings, std::string("custom"), json::value{{"OPENAI_API_KEY", "sk-live"}},
                                 provider, CatalogDialect::Responses, {"docs"}, {});
  ASSERT_TRUE(written) << written.error().display();
  const std::string config = read_file(codex.path() / "config.toml");
  EXPECT_NE(config.find("# my settings"), std::string::npos) << config;
  EXPECT_NE(config.find("[mcp_servers.mine]"), std::string::npos) << config;
  EXPECT_EQ(config.find("[mcp_servers.docs]"), std::string::npos) << config;
  EXPECT_NE(config.find("model_catalog_json = \"larkspan-model-catalog.json\""), std::string::npos) << config;
  EXPECT_NE(config.find("experimental_bearer_token = \"sk-live\""), std::string::npos) << config;
  const auto catalog = json::parse(read_file(codex.path() / "larkspan-model-catalog.json"));
  EXPECT_EQ(catalog.at("models").as_array().at(0).at("slug"), "m1");
}

// The provider switch rewrites the live files, then projects the MCP servers: a user's own
// table under the id of one of the program's servers survives both, byte for byte.
TEST(WriteLiveProviderConfig, TheUsersOwnTableUnderAManagedIdSurvivesTheSwitchAndTheProjection) {
  CodexHome codex;
  const std::string users = "[mcp_servers.docs]\ncommand = \"my-docs\"\nargs = [\"--mine\"]\n";
  write_file(codex.path() / "config.toml", "model = \"m0\"\n\n" + users);
  auto written =
      write_live_provider_config(json::object(), std::string("custom"), nullptr,
                                 std::string("model = \"m1\"\n"), CatalogDialect::Responses, {"docs"}, {});
  ASSERT_TRUE(written) << written.error().display();
  app_config::McpServer docs;
  docs.id = "docs";
  docs.name = "docs";
  docs.server = json::parse(R"({"command":"program-docs"})");
  docs.apps.codex = true;
  record::Map<app_config::McpServer> servers;
  servers.insert_or_assign(docs.id, docs);
  testing::LogCapture log;
  ASSERT_TRUE(mcp_codex::write_mcp_servers_at(codex.path(), servers));
  const std::string config = read_file(codex.path() / "config.toml");
  EXPECT_NE(config.find(users), std::string::npos) << config;
  EXPECT_EQ(config.find("program-docs"), std::string::npos) << config;
  EXPECT_EQ(config.find("_larkspan_managed"), std::string::npos) << config;
  EXPECT_TRUE(log.contains("保留用户内容，不覆盖"));
}

TEST(WriteLiveProviderConfig, AnUnparsableLiveFileIsRefusedAndNothingIsWritten) {
  CodexHome codex;
  write_file(codex.path() / "config.toml", "[mcp_servers\n");
  auto written = write_live_provider_config(json::object(), std::nullopt, nullptr, std::nullopt,
                                            CatalogDialect::Responses, {}, {});
  ASSERT_FALSE(written);
  EXPECT_EQ(read_file(codex.path() / "config.toml"), "[mcp_servers\n");
}

}  // namespace
}  // namespace larkspan::codex_live
