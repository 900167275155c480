#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "base/support/redact.hpp"
#include "codex/live/takeover_config.hpp"
#include "codex/models/model_selection.hpp"
#include "codex_live_edits/live_fixture.hpp"
#include "settings/accessors.hpp"

namespace larkspan::codex_live {
namespace {

namespace json = boost::json;
using larkspan::testing::CodexHome;
using larkspan::testing::read_file;
using larkspan::testing::write_file;

const std::string kToken = std::string(redact::kRouteTokenPrefix) + std::string(64, 'a');
const std::string kBase = "http://127.0.0.1:15721/u/" + kToken + "/v1";

std::string corpus(std::string_view name) {
  std::ifstream in(std::string(LK_CODEX_CORPUS_DIR) + "/" + std::string(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

app_config::Provider provider_with(std::string id, std::optional<std::string> category,
                                   json::value settings) {
  app_config::Provider p;
  p.id = std::move(id);
  p.name = p.id;
  p.category = std::move(category);
  p.settings_config = std::move(settings);
  return p;
}

std::string config_of(const json::value& settings) { return std::string(settings.at("config").as_string()); }

TEST(TakeoverSection, CorpusConfigPointsAtTheProxyAndKeepsTheUsersLines) {
  CodexHome codex;
  const std::string original = corpus("basic.toml");
  json::value settings = {{"config", original}, {"auth", {{"OPENAI_API_KEY", "sk-real"}, {"other", 1}}}};
  const auto provider = provider_with("relay", "custom", settings);
  auto done = apply_takeover_provider_section(settings, kBase, provider, false);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(settings.at("auth"), (json::value{{"OPENAI_API_KEY", "FHJLX_BVRKMKC"}, {"other", 1}}));
  const std::string config = config_of(settings);
  const auto doc = codex_config::parse_document(config).value();
  EXPECT_EQ(doc.get_string({"model_providers", "azure", "base_url"}), kBase);
  EXPECT_EQ(doc.get_string({"model_providers", "azure", "wire_api"}), "responses");
  EXPECT_EQ(doc.get_string({"chatgpt_base_url"}), "http://127.0.0.1:15721/u/" + kToken + "/backend-api");
  EXPECT_EQ(doc.get_string({std::string(kVoiceWebrtcKey)}), std::string(kOfficialVoiceEndpoint));
  EXPECT_EQ(doc.get_string({"mcp_servers", "larkspan-search", "url"}),
            "http://127.0.0.1:15721/u/" + kToken + "/mcp");
  EXPECT_EQ(doc.get_string({"model"}), "gpt-5.1-codex");
  EXPECT_EQ(settings.at("modelCatalog"), json::parse(R"({"models":[]})"));
  EXPECT_FALSE(doc.contains({"model_providers", "ollama"}));
  // Every line of the user's that the takeover does not own is still there, in order (the
  // reserved built-in id "ollama" moves to a custom id, which Codex requires).
  std::size_t from = 0;
  std::istringstream lines(original);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("base_url = \"https://example-resource") || line == "[model_providers.ollama]")
      continue;
    if (line == "name = \"Ollama\"" || line == "base_url = \"http://localhost:11434/v1\"" ||
        line == "# Profiles")
      continue;
    const auto at = config.find(line, from);
    ASSERT_NE(at, std::string::npos) << "lost line: " << line << "\n" << config;
    from = at + line.size();
  }
}

TEST(TakeoverSection, BuiltInOfficialProvider) {
  CodexHome codex;
  json::value settings = {{"config", "experimental_bearer_token = \"x\"\nmodel = \"gpt-5.5\"\n"}};
  const auto provider = provider_with("codex-official", "official", settings);
  ASSERT_TRUE(apply_takeover_provider_section(settings, kBase + "/", provider, false));
  EXPECT_FALSE(settings.as_object().contains("auth"));
  const auto doc = codex_config::parse_document(config_of(settings)).value();
  EXPECT_EQ(doc.get_string({"model_provider"}), "larkspan-official");
  EXPECT_FALSE(doc.contains({"experimental_bearer_token"}));
  EXPECT_EQ(doc.get_bool({"model_providers", "larkspan-official", "supports_websockets"}), false);
  EXPECT_EQ(doc.get_string({"model_providers", "larkspan-official", "base_url"}), kBase);
  EXPECT_EQ(doc.get_string({"model_providers", "larkspan-official", "wire_api"}), "responses");
  EXPECT_FALSE(doc.contains({"mcp_servers", "larkspan-search"}));

  json::value broken = {{"config", "model_providers = \"x\"\n"}};
  auto failed = apply_takeover_provider_section(broken, kBase, provider, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "生成 Codex 官方接管配置失败: Invalid Codex config.toml: model_providers must be a table");
}

TEST(TakeoverSection, SiblingOfficialEntryFollowsOnlyWhenLocal) {
  CodexHome codex;
  const auto provider = provider_with("codex-official", "official", json::object());
  for (const auto& [url, rewritten] : std::vector<std::pair<std::string, bool>>{
           {"http://127.0.0.1:9/v1", true}, {"https://api.example.com/v1", false}}) {
    json::value settings = {
        {"config",
         "[model_providers.fennick-official]\nname = \"OpenAI\"\nrequires_openai_auth = true\n"
         "base_url = \"" +
             url + "\"\n"}};
    ASSERT_TRUE(apply_takeover_provider_section(settings, kBase, provider, false));
    const auto doc = codex_config::parse_document(config_of(settings)).value();
    EXPECT_EQ(doc.get_string({"model_providers", "fennick-official", "base_url"}), rewritten ? kBase : url)
        << url;
  }
}

TEST(TakeoverSection, VoiceAndAccountRoutesRespectTheUsersValues) {
  CodexHome codex;
  const auto provider = provider_with("relay", "custom", json::object());
  json::value settings = {{"config",
                           "experimental_realtime_webrtc_call_base_url = \"https://mine.example\"\n"
                           "experimental_realtime_ws_base_url = \"https://chatgpt.com/backend-api/codex\"\n"
                           "chatgpt_base_url = \"https://chatgpt.example/backend-api\"\n"}};
  ASSERT_TRUE(apply_takeover_provider_section(settings, kBase, provider, false));
  auto doc = codex_config::parse_document(config_of(settings)).value();
  EXPECT_EQ(doc.get_string({std::string(kVoiceWebrtcKey)}), "https://mine.example");
  EXPECT_FALSE(doc.contains({std::string(kVoiceWsKey)}));
  EXPECT_EQ(doc.get_string({"chatgpt_base_url"}), "https://chatgpt.example/backend-api");

  // A base URL without "/v1" writes no account route.
  json::value plain = {{"config", ""}};
  ASSERT_TRUE(apply_takeover_provider_section(plain, "http://127.0.0.1:15721/u/" + kToken, provider, false));
  EXPECT_FALSE(codex_config::parse_document(config_of(plain)).value().contains({"chatgpt_base_url"}));

  // With the gate on, an earlier account route goes.
  json::value gated = {
      {"config", "chatgpt_base_url = \"http://127.0.0.1:15721/u/" + kToken + "/backend-api\"\n"}};
  ASSERT_TRUE(apply_takeover_provider_section(gated, kBase, provider, true));
  EXPECT_FALSE(codex_config::parse_document(config_of(gated)).value().contains({"chatgpt_base_url"}));
}

TEST(TakeoverSection, HooksOfOtherFeaturesAndTheUpstreamModel) {
  CodexHome codex;
  auto provider = provider_with("relay", "custom", json::value{{"model", " up-model "}});
  std::vector<std::string> calls;
  TakeoverMcpSteps steps;
  steps.quorvel = [&](std::string_view text, std::optional<std::string_view> url) -> AppResult<std::string> {
    calls.push_back(url ? "quorvel+url" : "quorvel");
    return std::string(text);
  };
  steps.local_cli = [&](std::string_view text,
                        std::optional<std::string_view> url) -> AppResult<std::string> {
    calls.push_back(url ? "cli+url" : "cli");
    return std::string(text) + "# cli\n";
  };
  steps.local_cli_enabled = true;
  steps.local_cli_connected = [&] { calls.push_back("connected"); };
  steps.mission = [&](std::string_view, std::optional<std::string_view>) -> AppResult<std::string> {
    calls.push_back("mission");
    return fail(AppError::msg("hooks refused"));
  };
  json::value settings = {{"config", "model = \"old\"\n"}};
  ASSERT_TRUE(apply_takeover_provider_section(settings, kBase, provider, false, steps));
  EXPECT_EQ(calls, (std::vector<std::string>{"quorvel", "cli+url", "connected", "mission"}));
  const std::string config = config_of(settings);
  EXPECT_NE(config.find("# cli"), std::string::npos);
  EXPECT_EQ(codex_config::parse_document(config).value().get_string({"model"}), "up-model");

  // A provider without a model of its own leaves `model` alone.
  json::value kept = {{"config", "model = \"old\"\n"}};
  ASSERT_TRUE(
      apply_takeover_provider_section(kept, kBase, provider_with("relay", "custom", json::object()), false));
  EXPECT_EQ(codex_config::parse_document(config_of(kept)).value().get_string({"model"}), "old");
}

TEST(RewriteLiveForTakeover, KeepsTheUsersModelChoiceForTheSameProvider) {
  CodexHome codex;
  write_file(codex.path() / "config.toml",
             "model = \"user-pick\"\nmodel_reasoning_effort = \"high\"\nmodel_provider = \"relay\"\n"
             "[model_providers.relay]\nname = \"Relay\"\nbase_url = \"" +
                 kBase + "\"\n");
  const auto provider = provider_with("relay", "custom", json::object());
  json::value settings = {{"config",
                           "model = \"default\"\nmodel_provider = \"relay\"\n[model_providers.relay]\n"
                           "name = \"Relay\"\nbase_url = \"https://relay.example/v1\"\n"}};
  ASSERT_TRUE(apply_takeover_provider_section(settings, kBase, provider, false));
  RememberedModelChoice remembered;
  remembered.remember({"other-provider", std::nullopt, "not-applied", std::nullopt});
  auto done =
      rewrite_live_for_takeover(settings, &provider, CatalogDialect::Responses, false, remembered, {});
  ASSERT_TRUE(done) << done.error().display();
  const std::string config = read_file(codex.path() / "config.toml");
  const auto doc = codex_config::parse_document(config).value();
  EXPECT_EQ(doc.get_string({"model"}), "user-pick") << config;
  EXPECT_EQ(doc.get_string({"model_reasoning_effort"}), "high");
  EXPECT_EQ(doc.get_string({"model_providers", "relay", "experimental_bearer_token"}), "FHJLX_BVRKMKC")
      << config;
  EXPECT_EQ(doc.get_string({"model_providers", "relay", "base_url"}), kBase);
  const auto saved = codex_models::read_model_selection();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->model, "user-pick");
  EXPECT_FALSE(remembered.take());

  // Forgetting drops the file and keeps the provider's own model.
  ASSERT_TRUE(
      rewrite_live_for_takeover(settings, &provider, CatalogDialect::Responses, true, remembered, {}));
  EXPECT_FALSE(codex_models::read_model_selection());
  EXPECT_EQ(
      codex_config::parse_document(read_file(codex.path() / "config.toml")).value().get_string({"model"}),
      "default");
}

TEST(RemoveTakeoverTraces, UndoesTheTakeoverEditsOnly) {
  CodexHome codex;
  json::value plain = {{"config", "# mine\nmodel = \"m\"\n"}, {"auth", {{"OPENAI_API_KEY", "sk-1"}}}};
  const json::value before = plain;
  ASSERT_TRUE(remove_takeover_traces(plain, {}));
  EXPECT_EQ(plain, before);

  const auto provider = provider_with("relay", "custom", json::object());
  json::value settings = {{"config",
                           "model_provider = \"relay\"\n[model_providers.relay]\nname = \"Relay\"\n"
                           "experimental_realtime_webrtc_call_base_url = \"https://mine.example\"\n"}};
  ASSERT_TRUE(apply_takeover_provider_section(settings, kBase, provider, false));
  settings.as_object()["config"] = config_of(settings) + "\n[model_providers.relay.extra]\n";
  ASSERT_TRUE(remove_takeover_traces(settings, [](std::string_view text) -> AppResult<std::string> {
    auto doc = codex_config::parse_document(text).value();
    doc.remove({"mcp_servers", "larkspan-search"});
    return doc.to_string();
  }));
  EXPECT_FALSE(settings.at("auth").as_object().contains("OPENAI_API_KEY"));
  const auto doc = codex_config::parse_document(config_of(settings)).value();
  EXPECT_FALSE(doc.contains({"model_providers", "relay", "base_url"}));
  EXPECT_FALSE(doc.contains({"chatgpt_base_url"}));
  EXPECT_FALSE(doc.contains({"mcp_servers", "larkspan-search"}));
  EXPECT_EQ(doc.get_string({"model_providers", "relay", "name"}), "Relay");
}

TEST(ActiveProviderRoute, IdAndUrlWithoutTrailingSlashes) {
  EXPECT_FALSE(get_active_provider_route("model_provider = \"p\"\n"));
  EXPECT_EQ(get_active_provider_route(
                "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://x/v1//\"\n"),
            std::make_pair(std::string("p"), std::string("https://x/v1")));
  EXPECT_FALSE(get_active_provider_route("not toml ["));
}

TEST(OfficialTakeoverEntry, Test) {
  auto item = [](std::string_view text) { return codex_config::parse_document(text).value().get({"e"}); };
  auto yes = item("e = { name = \"OpenAI\", requires_openai_auth = true }");
  EXPECT_TRUE(is_official_takeover_entry(&*yes));
  auto remote =
      item("e = { name = \"OpenAI\", requires_openai_auth = true, base_url = \"https://api.example/v1\" }");
  EXPECT_FALSE(is_official_takeover_entry(&*remote));
  auto other = item("e = { name = \"Other\", requires_openai_auth = true }");
  EXPECT_FALSE(is_official_takeover_entry(&*other));
  EXPECT_FALSE(is_official_takeover_entry(nullptr));
}

}  // namespace
}  // namespace larkspan::codex_live

namespace larkspan::codex_live {
namespace {

TEST(TakeoverSection, PlaceholderAuthAndSearchSwitch) {
  CodexHome codex;
  const auto provider = provider_with("relay", "custom", json::object());
  json::value settings = {
      {"config", "[mcp_servers.larkspan-search]\nurl = \"http://127.0.0.1:15721/u/" + kToken + "/mcp\"\n"}};
  ASSERT_TRUE(apply_takeover_provider_section(settings, kBase, provider, false));
  EXPECT_EQ(settings.at("auth"), (json::value{{"OPENAI_API_KEY", "FHJLX_BVRKMKC"}}));
  EXPECT_TRUE(
      codex_config::parse_document(config_of(settings)).value().contains({"mcp_servers", "larkspan-search"}));

  ASSERT_TRUE(settings::set_search_mcp({false}));
  ASSERT_TRUE(apply_takeover_provider_section(settings, kBase, provider, false));
  EXPECT_FALSE(
      codex_config::parse_document(config_of(settings)).value().contains({"mcp_servers", "larkspan-search"}));
  ASSERT_TRUE(settings::set_search_mcp({true}));
}

}  // namespace
}  // namespace larkspan::codex_live

namespace larkspan::codex_live {
namespace {

TEST(TakeoverSection, OfficialEntryIntoAnInlineProvidersTable) {
  CodexHome codex;
  const auto provider = provider_with("codex-official", "official", json::object());
  json::value settings = {
      {"config", "model_providers = { mine = { name = \"Mine\", base_url = \"https://m.example\" } }\n"}};
  auto done = apply_takeover_provider_section(settings, kBase, provider, false);
  ASSERT_TRUE(done) << done.error().display();
  const std::string config = config_of(settings);
  const auto doc = codex_config::parse_document(config);
  ASSERT_TRUE(doc) << config;
  EXPECT_EQ(doc->get_string({"model_providers", "mine", "name"}), "Mine") << config;
  EXPECT_EQ(doc->get_string({"model_providers", "larkspan-official", "base_url"}), kBase) << config;
}

}  // namespace
}  // namespace larkspan::codex_live
