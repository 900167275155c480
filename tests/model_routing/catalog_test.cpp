// The served-catalogue cache, the official catalogue readers (served copy and
// Codex's models_cache.json), the client-version filter, and the appended
// models with their schema check and entity tag.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/support/json_text.hpp"
#include "proxy/endpoints/models_catalog.hpp"
#include "proxy/model_routing/model_info_check.hpp"
#include "proxy/model_routing/models_append.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "proxy/model_routing/served_cache.hpp"
#include "settings/store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy {
namespace {

namespace json = boost::json;
using settings::ModelEntry;

TEST(ServedCache, OneEntryPerConnection) {
  model_routing::clear_served_cache();
  const json::value a = json::parse(R"({"models":[{"slug":"a"}]})");
  const json::value b = json::parse(R"({"models":[{"slug":"b"}]})");
  model_routing::remember_served(model_routing::served_key("codex-official", 1), {a, "\"e1\""});
  model_routing::remember_served(model_routing::served_key("codex-official-2", 3), {a, std::nullopt});
  model_routing::remember_served(model_routing::served_key("codex-official", 2), {b, std::nullopt});
  EXPECT_FALSE(model_routing::served_entry_exact("codex-official|0000000000000001"));
  EXPECT_EQ(model_routing::served_entry_for_connection("codex-official")->body, b);
  EXPECT_EQ(model_routing::served_entry_for_connection("codex-official-2")->body, a);
  // An entry over the per-entry limit is not kept, but it still replaces the connection's old one.
  json::array big;
  big.emplace_back(std::string(9 * 1024 * 1024, 'x'));
  model_routing::remember_served(model_routing::served_key("codex-official", 4),
                                 {json::object{{"models", big}}, {}});
  EXPECT_FALSE(model_routing::served_entry_for_connection("codex-official"));
  model_routing::clear_served_cache();
}

class CodexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_routing::clear_served_cache();
    model_routing::clear_codex_file_memo();
    std::filesystem::create_directories(home.path() / "codex");
  }
  void TearDown() override { model_routing::clear_codex_file_memo(); }
  void write(std::string_view text) {
    testing::write_file(home.path() / "codex" / "models_cache.json", text);
  }
  testing::TempHome home;
  testing::ScopedEnv codex_home{"CODEX_HOME", (home.path() / "codex").string()};
};

TEST_F(CodexFileTest, SlugsSkipAppendedEntries) {
  EXPECT_TRUE(model_routing::official_slug_set("codex-official").empty());
  write(
      R"({"models":[{"slug":"gpt-5","priority":999},{"slug":"mine","priority":1000},{"slug":"frac","priority":1500.5},
        {"slug":"auto-delegation"},{"slug":"quorvel-auto"},{"slug":7},{"slug":"neg","priority":-3}]})");
  EXPECT_EQ(model_routing::official_slug_set("codex-official"),
            (std::vector<std::string>{"gpt-5", "frac", "neg"}));
  // A served catalogue wins once there is one with slugs; one without slugs does not.
  model_routing::remember_served("custom-managed|0000000000000000",
                                 {json::parse(R"({"models":[{"id":"x"}]})"), {}});
  EXPECT_EQ(model_routing::official_slug_set("custom-managed").size(), 3u);
  model_routing::remember_served(
      "custom-managed|0000000000000000",
      {json::parse(R"({"models":[{"slug":"GPT-5","supported_reasoning_levels":[{"effort":"low"},{"x":1}],
                                   "tool_mode":"m"},{"slug":"gpt-5","shell_type":"local"}]})"),
       {}});
  EXPECT_EQ(model_routing::official_slug_set("custom-managed"), (std::vector<std::string>{"GPT-5", "gpt-5"}));
  const auto levels = model_routing::official_reasoning_levels("custom-managed");
  EXPECT_EQ(levels.at("GPT-5"), std::vector<std::string>{"low"});
  const auto profiles = model_routing::official_tool_profiles("custom-managed");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(json_text::compact(json::value_from(profiles.at("gpt-5"))), R"([null,null,"local",null])");
}

TEST(ClientVersionFilter, DropsModelsNeedingANewerClient) {
  const auto catalogue = json::parse(R"({"models":[{"slug":"a","minimal_client_version":"0.2.0"},
      {"slug":"b","minimal_client_version":"0.1.0"},{"slug":"c","minimal_client_version":"1.2"},{"slug":"d"},
      {"slug":"e","minimal_client_version":"0.1.1-beta"}]})");
  struct Case {
    std::optional<std::string> query;
    std::string slugs;
  };
  for (const auto& c : {Case{"client_version=0.1.0", "bcd"}, Case{"x=1&client_version=0%2E1%2E0", "bcd"},
                        Case{"client_version=abc", "abcde"}, Case{std::nullopt, "abcde"},
                        Case{"client_version=0.1.1", "bcde"}}) {
    auto body = catalogue;
    endpoints::filter_by_client_version(body, c.query);
    std::string slugs;
    for (const auto& m : body.at("models").as_array()) slugs += std::string(m.at("slug").as_string());
    EXPECT_EQ(slugs, c.slugs) << c.query.value_or("<none>");
  }
}

json::value official_catalogue() {
  return json::parse(R"({"models":[
    {"slug":"gpt-5","display_name":"GPT-5","visibility":"list","priority":1,"comp_hash":"h",
     "shell_type":"shell_command","supported_in_api":true,"support_verbosity":true,
     "truncation_policy":{"mode":"bytes","limit":10000},"experimental_supported_tools":[],
     "base_instructions":"official prompt","supported_reasoning_levels":[]},
    {"slug":"gpt-5.6-sol","display_name":"Sol","visibility":"hide","priority":2,"base_instructions":"sol prompt",
     "shell_type":"unified_exec","supported_in_api":true,"support_verbosity":true,
     "truncation_policy":{"mode":"tokens","limit":5},"experimental_supported_tools":[],
     "supported_reasoning_levels":[{"effort":"high","description":"Deep thinking"}]}],
    "etag_extra":1})");
}

ModelEntry pool_model(std::string id, std::optional<std::string> owner = std::nullopt) {
  ModelEntry e;
  e.id = std::move(id);
  e.owned_by = std::move(owner);
  e.exposed = true;
  return e;
}

class AppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    provider.id = "custom-managed";
    provider.name = "Gateway";
  }
  void TearDown() override { settings::testing::reset_settings_store(); }
  testing::TempHome home;
  app_config::Provider provider;
};

TEST_F(AppendTest, AppendsExposedPoolModelsAfterTheOfficialOnes) {
  auto deepseek = pool_model("deepseek-chat", "DeepSeek");
  deepseek.capabilities.reasoning = true;
  deepseek.capabilities.reasoning_efforts = {" high", "turbo", "low", "high"};
  deepseek.capabilities.context_window = 20'000'000;
  deepseek.capabilities.image_input = false;
  auto mini = pool_model("gpt-5-mini", "openai");
  mini.picker_hidden = true;
  mini.capabilities.context_window = 8191;
  auto unowned = pool_model("Zeta");
  auto shadow = pool_model(" GPT-5 ");
  auto quiet = pool_model("quiet");
  quiet.exposed = false;
  auto appended =
      model_routing::append_models(official_catalogue(), std::nullopt, provider,
                                   {unowned, mini, shadow, quiet, deepseek, pool_model("quorvel")});
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->slugs, (std::vector<std::string>{"deepseek-chat", "gpt-5-mini", "Zeta"}));
  const auto& models = appended->catalogue.at("models").as_array();
  ASSERT_EQ(models.size(), 5u);
  EXPECT_EQ(models[0].at("slug"), "gpt-5");
  const auto& ds = models[2].as_object();
  EXPECT_EQ(ds.at("priority"), 1000);
  EXPECT_EQ(ds.at("context_window"), 10'000'000);
  EXPECT_EQ(ds.at("shell_type"), "unified_exec") << "a third-party id takes the full build";
  EXPECT_EQ(json_text::compact(ds.at("input_modalities")), R"(["text"])");
  EXPECT_EQ(
      json_text::compact(ds.at("supported_reasoning_levels")),
      R"([{"effort":"low","description":"low reasoning"},{"effort":"high","description":"Deep thinking"}])");
  EXPECT_EQ(ds.at("default_reasoning_level"), "low");
  EXPECT_EQ(ds.at("description"), "DeepSeek · Gateway");
  EXPECT_FALSE(ds.contains("comp_hash"));
  // The template's members that stay keep their order; the built ones follow.
  std::string keys;
  for (const auto& member : ds) keys += std::string(member.key()) + " ";
  EXPECT_TRUE(
      keys.starts_with("slug display_name visibility priority shell_type supported_in_api "
                       "support_verbosity truncation_policy experimental_supported_tools "
                       "supported_reasoning_levels "))
      << keys;
  EXPECT_EQ(ds.at("truncation_policy").at("mode"), "tokens");
  EXPECT_EQ(ds.at("base_instructions"), ds.at("model_messages").at("instructions_template"));
  EXPECT_GT(ds.at("base_instructions").as_string().size(), 1000u);
  const auto& mini_info = models[3].as_object();
  EXPECT_EQ(mini_info.at("shell_type"), "unified_exec")
      << "an official-looking id copies the template (gpt-5.6-sol)";
  EXPECT_EQ(mini_info.at("base_instructions"), "sol prompt");
  EXPECT_EQ(mini_info.at("visibility"), "hide");
  EXPECT_EQ(mini_info.at("context_window"), 128000);
  EXPECT_TRUE(mini_info.at("default_reasoning_level").is_null());
  EXPECT_EQ(models[4].at("description"), "unknown vendor · Gateway");
  EXPECT_TRUE(std::regex_match(appended->etag, std::regex("\"lk[0-9a-f]{16}\"")));

  auto weak = model_routing::append_models(official_catalogue(), "W/\"abc\"", provider, {deepseek});
  ASSERT_TRUE(weak);
  EXPECT_TRUE(std::regex_match(weak->etag, std::regex("\"abc-lk[0-9a-f]{16}\"")));
  auto changed = deepseek;
  changed.picker_hidden = true;
  EXPECT_NE(model_routing::append_models(official_catalogue(), "W/\"abc\"", provider, {changed})->etag,
            weak->etag);
}

TEST_F(AppendTest, NothingToAppendOrNoTemplate) {
  EXPECT_FALSE(model_routing::append_models(json::parse(R"({"models":{}})"), std::nullopt, provider,
                                            {pool_model("x")}));
  EXPECT_FALSE(
      model_routing::append_models(official_catalogue(), std::nullopt, provider, {pool_model("gpt-5")}));
  EXPECT_FALSE(model_routing::append_models(
      json::parse(R"({"models":[{"slug":"auto-delegation","visibility":"list"}]})"), std::nullopt, provider,
      {pool_model("x")}));
}

TEST_F(AppendTest, AutoDelegationEntryGoesFirst) {
  settings::AutoDelegationSettings delegation;
  delegation.enabled = true;
  delegation.picker = settings::DelegationPicker{"gpt-5", "Split the work.  \n"};
  ASSERT_TRUE(
      settings::update_app_settings([&](settings::AppSettings& s) { s.auto_delegation = delegation; }));
  auto appended = model_routing::append_models(official_catalogue(), std::nullopt, provider, {});
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->slugs, std::vector<std::string>{"auto-delegation"});
  const auto& first = appended->catalogue.at("models").as_array()[0].as_object();
  EXPECT_EQ(first.at("slug"), "auto-delegation");
  EXPECT_EQ(first.at("priority"), 0);
  EXPECT_EQ(first.at("base_instructions"), "official prompt\n\nSplit the work.");
  delegation.picker->planner = "unknown";
  ASSERT_TRUE(
      settings::update_app_settings([&](settings::AppSettings& s) { s.auto_delegation = delegation; }));
  EXPECT_FALSE(model_routing::append_models(official_catalogue(), std::nullopt, provider, {}));
}

TEST_F(AppendTest, SchemaFailureAppendsNothing) {
  auto broken = official_catalogue();
  broken.at("models").as_array()[1].as_object().erase("truncation_policy");
  EXPECT_FALSE(model_routing::append_models(broken, std::nullopt, provider, {pool_model("gpt-5-mini")}));
  json::object entry = broken.at("models").as_array()[1].as_object();
  entry["priority"] = 3000000000LL;
  entry["visibility"] = "everywhere";
  const auto summary =
      model_routing::summarize_model_info_errors(model_routing::check_model_info({json::value(entry)}));
  EXPECT_EQ(summary,
            "/models/0/visibility: \"everywhere\" is not one of [\"list\", \"hide\", \"none\"]; "
            "/models/0/priority: 3000000000 is outside the i32 range; "
            "/models/0: \"truncation_policy\" is a required property");
}

}  // namespace
}  // namespace larkspan::proxy
