#include "codex/live/model_catalog.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "codex_live_edits/live_fixture.hpp"

namespace larkspan::codex_live {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using larkspan::testing::CodexHome;
using larkspan::testing::write_file;

json::value settings_with(std::string_view models) {
  return json::parse(std::string(R"({"modelCatalog":{"models":)") + std::string(models) + "}}");
}

TemplateSource fixed_template(std::string_view text) {
  return [value = json::parse(text)]() -> AppResult<json::value> { return value; };
}

const json::array& models_of(const CatalogBuild& build) { return build.catalog->at("models").as_array(); }

TEST(ModelDeclarations, FirstOfEachNameAndTheValueRules) {
  const auto specs = parse_model_declarations(
      settings_with(R"([{"model":"a"},{"model":" a "},"x",{"model":"  "},{"model":"b"}])"));
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].model, "a");
  EXPECT_EQ(specs[1].model, "b");

  struct Case {
    const char* declaration;
    std::optional<std::uint64_t> window;
  };
  const Case windows[] = {
      {R"({"model":"m","contextWindow":"+4096"})", 4096},
      {R"({"model":"m","contextWindow":4096})", 4096},
      {R"({"model":"m","context_window":" 4096 "})", 4096},
      {R"({"model":"m","contextWindow":"-1"})", std::nullopt},
      {R"({"model":"m","contextWindow":"0"})", std::nullopt},
      {R"({"model":"m","contextWindow":"4096.5"})", std::nullopt},
      {R"({"model":"m","contextWindow":0})", std::nullopt},
      {R"({"model":"m","contextWindow":-5})", std::nullopt},
      {R"({"model":"m","contextWindow":4096.0})", std::nullopt},
      {R"({"model":"m","contextWindow":"big","context_window":4096})", std::nullopt},
  };
  for (const auto& c : windows) {
    const auto parsed = parse_model_declarations(settings_with(std::string("[") + c.declaration + "]"));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].context_window, c.window) << c.declaration;
  }
  EXPECT_TRUE(parse_model_declarations(json::parse(R"({"modelCatalog":{"models":{}}})")).empty());
  EXPECT_TRUE(parse_model_declarations(json::parse("[]")).empty());
}

TEST(ModelCatalog, EntriesFromTheCodexTemplateForChatProviders) {
  const auto settings = settings_with(
      R"([{"model":"a","baseInstructions":"mine","inputModalities":["Image "]},{"model":" a "},{"model":"b","inputModalities":["text"]},{"model":"deepseek-chat","inputModalities":[5]}])");
  const auto build = build_model_catalog(
      settings, "model_context_window = 64000\n", CatalogDialect::Chat,
      fixed_template(
          R"({"slug":"gpt-5.5","base_instructions":"codex","model_messages":{"x":1},"apply_patch_tool_type":"freeform","priority":0})"));
  ASSERT_TRUE(build) << build.error().display();
  ASSERT_TRUE(build->catalog);
  const auto& models = models_of(*build);
  ASSERT_EQ(models.size(), 3u);
  const auto& a = models[0].as_object();
  EXPECT_EQ(a.begin()->key(), "slug");
  EXPECT_EQ(a.at("slug"), "a");
  EXPECT_EQ(a.at("priority"), 1000);
  EXPECT_EQ(a.at("base_instructions"), "codex");
  EXPECT_EQ(a.at("model_messages"), json::parse(R"({"x":1})"));
  EXPECT_EQ(a.at("apply_patch_tool_type"), "freeform");
  EXPECT_EQ(a.at("supports_image_detail_original"), false);
  EXPECT_EQ(a.at("context_window"), 64000);
  EXPECT_EQ(a.at("input_modalities"), json::parse(R"(["text","image"])"));
  EXPECT_EQ(a.at("display_name"), "a");
  EXPECT_EQ(models[1].at("priority"), 1001);
  EXPECT_EQ(models[1].at("input_modalities"), json::parse(R"(["text"])"));
  EXPECT_EQ(models[2].at("input_modalities"), json::parse(R"(["text"])"));  // text-only list
  EXPECT_EQ(build->text,
            "model_context_window = 64000\nmodel_catalog_json = \"larkspan-model-catalog.json\"\n");
}

TEST(ModelCatalog, DeepseekOfficialServiceUsesTheBuiltInRecords) {
  const std::string text =
      "model_provider = \"ds\"\n[model_providers.ds]\nbase_url = \"https://x.API.deepseek.com./v1\"\n";
  const auto build = build_model_catalog(
      settings_with(R"([{"model":"DeepSeek-V4-Pro"},{"model":"other","contextWindow":9}])"), text,
      CatalogDialect::Responses, {});
  ASSERT_TRUE(build) << build.error().display();
  const auto& models = models_of(*build);
  EXPECT_EQ(models[0].at("slug"), "deepseek-v4-pro");
  EXPECT_EQ(models[0].at("priority"), 2);
  EXPECT_EQ(models[1].at("slug"), "other");
  EXPECT_EQ(models[1].at("priority"), 1001);
  EXPECT_EQ(models[1].at("description"), "other");
  EXPECT_EQ(models[1].at("context_window"), 9);
  EXPECT_EQ(models[1].at("supports_reasoning_summaries"), true);
}

TEST(ModelCatalog, AnthropicUsesTheNeutralTemplateAndDisablesWebSearch) {
  const std::string text =
      "model_provider = \"ds\"\n[model_providers.ds]\nbase_url = \"https://api.deepseek.com/anthropic\"\n";
  const auto build = build_model_catalog(
      settings_with(R"([{"model":"m","baseInstructions":" be brief ","supportsParallelToolCalls":true}])"),
      text, CatalogDialect::Anthropic, {});
  ASSERT_TRUE(build) << build.error().display();
  const auto& m = models_of(*build)[0].as_object();
  EXPECT_EQ(m.at("slug"), "m");
  EXPECT_EQ(m.at("base_instructions"), "be brief");
  EXPECT_EQ(m.at("supports_parallel_tool_calls"), true);
  EXPECT_EQ(m.at("shell_type"), "shell_command");
  EXPECT_EQ(m.at("context_window"), 128000);
  EXPECT_FALSE(m.contains("supports_image_detail_original") &&
               m.at("supports_image_detail_original") != false);
  EXPECT_NE(build->text.find("web_search = \"disabled\""), std::string::npos) << build->text;
}

TEST(ModelCatalog, ResponsesProviderRejectingWebSearch) {
  const auto build = build_model_catalog(settings_with(R"([{"model":"m"}])"),
                                         "model = \"vendor/MiniMax-M2.7\"\n", CatalogDialect::Responses, {});
  ASSERT_TRUE(build);
  EXPECT_NE(build->text.find("web_search = \"disabled\""), std::string::npos) << build->text;
}

TEST(ModelCatalog, WithoutDeclarationsTheKeyGoesAndOnlyAnthropicDisablesSearch) {
  const auto chat =
      build_model_catalog(json::object(), "model_catalog_json = \"fennick-model-catalog.json\"\n# keep\n",
                          CatalogDialect::Chat, {});
  ASSERT_TRUE(chat);
  EXPECT_FALSE(chat->catalog);
  EXPECT_EQ(chat->text, "# keep\n");
  const auto anthropic = build_model_catalog(json::object(), "", CatalogDialect::Anthropic, {});
  ASSERT_TRUE(anthropic);
  EXPECT_NE(anthropic->text.find("web_search = \"disabled\""), std::string::npos);
  auto bad = build_model_catalog(json::object(), "a = [", CatalogDialect::Chat, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("Invalid Codex config.toml: ")) << bad.error().display();
}

TEST(ModelCatalogKey, UsersOwnCatalogueStays) {
  EXPECT_EQ(set_model_catalog_key("model_catalog_json = \"/x/mine.json\"\n", true).value(),
            "model_catalog_json = \"/x/mine.json\"\n");
  EXPECT_EQ(set_model_catalog_key("model_catalog_json = \"/x/mine.json\"\n", false).value(),
            "model_catalog_json = \"/x/mine.json\"\n");
  EXPECT_EQ(
      set_model_catalog_key("model_catalog_json = \"/x/fennick-model-catalog.json\" # c\n", true).value(),
      "model_catalog_json = \"larkspan-model-catalog.json\" # c\n");
  EXPECT_EQ(set_model_catalog_key("model_catalog_json = 5\n", true).value(),
            "model_catalog_json = \"larkspan-model-catalog.json\"\n");
  EXPECT_TRUE(is_app_model_catalog_name("/a/larkspan-model-catalog.json"));
  EXPECT_FALSE(is_app_model_catalog_name("/a/Larkspan-model-catalog.json"));
}

TEST(ModelCatalogPath, ConfinedToTheCodexHome) {
  CodexHome codex;
  const fs::path home = codex.path();
  fs::create_directories(home / "sub");
  auto named = [&](std::string value) {
    return resolve_model_catalog_path("model_catalog_json = \"" + value + "\"\n", home);
  };
  EXPECT_EQ(named("larkspan-model-catalog.json"), home / "larkspan-model-catalog.json");
  EXPECT_FALSE(named("../larkspan-model-catalog.json"));
  EXPECT_FALSE(named("mine.json"));
  write_file(home / "sub/larkspan-model-catalog.json", "{}");
  EXPECT_EQ(named("sub/larkspan-model-catalog.json"),
            fs::canonical(home / "sub/larkspan-model-catalog.json"));
  write_file(codex.home() / "outside.json", "{}");
  fs::create_symlink(codex.home() / "outside.json", home / "fennick-model-catalog.json");
  EXPECT_FALSE(named("fennick-model-catalog.json"));
  EXPECT_FALSE(resolve_model_catalog_path("  ", home));
  EXPECT_FALSE(resolve_model_catalog_path("x = [", home));
}

TEST(ReadLiveSettings, CatalogueReadBackAsDeclarations) {
  CodexHome codex;
  auto missing = read_live_settings();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "codex.live.missing");
  const std::string config = "model = \"a\"\nmodel_catalog_json = \"larkspan-model-catalog.json\"\n";
  write_file(codex.path() / "config.toml", config);
  write_file(
      codex.path() / "larkspan-model-catalog.json",
      R"({"models":[{"slug":" a ","display_name":"a","context_window":128000,"input_modalities":["text","image"]},
                           {"slug":"b","display_name":"Bee","context_window":4096,"supports_parallel_tool_calls":true,
                            "input_modalities":["text"]},{"slug":"deepseek-chat","input_modalities":["text"]},{"x":1}]})");
  auto settings = read_live_settings();
  ASSERT_TRUE(settings) << settings.error().display();
  EXPECT_EQ(*settings,
            json::parse(R"({"config":"model = \"a\"\nmodel_catalog_json = \"larkspan-model-catalog.json\"\n",
      "modelCatalog":{"models":[{"model":"a"},
        {"model":"b","displayName":"Bee","contextWindow":4096,"supportsParallelToolCalls":true,"inputModalities":["text"]},
        {"model":"deepseek-chat"}]}})"));
  write_file(codex.path() / "larkspan-model-catalog.json", "not json");
  EXPECT_EQ(
      *read_live_settings(),
      json::parse(R"({"config":"model = \"a\"\nmodel_catalog_json = \"larkspan-model-catalog.json\"\n"})"));
}

}  // namespace
}  // namespace larkspan::codex_live
