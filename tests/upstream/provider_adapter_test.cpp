// What the forwarding path derives from a stored provider record.
#include "proxy/upstream/provider_adapter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <type_traits>

#include "proxy/convert/chat/chat_history.hpp"
#include "proxy/core/notices.hpp"
#include "proxy/upstream/reasoning_style.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::upstream {
namespace {
namespace json = boost::json;

Provider make(std::string_view settings, std::optional<app_config::ProviderMeta> meta = std::nullopt) {
  Provider p;
  p.id = "p1";
  p.name = "P1";
  p.settings_config = json::parse(settings);
  p.meta = std::move(meta);
  return p;
}

TEST(ProviderAdapter, BaseUrlSources) {
  EXPECT_EQ(*provider_base_url(make(R"({"base_url":"https://a.example/v1///"})")), "https://a.example/v1");
  EXPECT_EQ(*provider_base_url(make(R"({"base_url":5,"baseURL":"https://b.example"})")), "https://b.example");
  EXPECT_EQ(*provider_base_url(make(R"({"config":"base_url = 'https://c.example/v1' not toml ["})")),
            "https://c.example/v1");
  EXPECT_EQ(
      *provider_base_url(make(
          R"({"config":"model_provider = \"x\"\n[model_providers.x]\nbase_url = \"https://d.example/v1/\"\n"})")),
      "https://d.example/v1");
  EXPECT_EQ(
      *provider_base_url(make(
          R"({"config":"[models]\ndefault = \"m\"\n[model.m]\nmodel = \" gpt-x \"\nbase_url = \"https://t.example/\"\napi_key = \"  \"\nenv_key = \"LK_TEST_TEMPLATE_KEY\"\n"})")),
      "https://t.example");
  auto missing = provider_base_url(make("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProxyErrorKind::ConfigError);
  EXPECT_EQ(missing.error().detail, "Codex Provider 缺少 base_url 设置");
  EXPECT_EQ(error::status_code(missing.error()), 400);
}

TEST(ProviderAdapter, KeysAndTheirHeaders) {
  ::setenv("LK_TEST_TEMPLATE_KEY", " sk-env ", 1);
  auto templ = make(
      R"({"config":"[models]\ndefault = \"m\"\n[model.m]\nmodel = \"gpt-x\"\nbase_url = \"https://t.example\"\napi_key = \"  \"\nenv_key = \"LK_TEST_TEMPLATE_KEY\"\n"})");
  EXPECT_EQ(provider_api_key(templ)->key, "sk-env");
  EXPECT_EQ(provider_model(templ), "gpt-x");

  EXPECT_EQ(provider_api_key(make(R"({"env":{"OPENAI_API_KEY":"  "},"apiKey":"sk-a"})"))->key, "sk-a");
  EXPECT_FALSE(provider_api_key(make(R"({"apiKey":5,"api_key":"sk-b"})")));

  app_config::ProviderMeta anthropic;
  anthropic.api_format = "anthropic";
  anthropic.api_key_field = "anthropic_api_key";
  auto key = provider_api_key(make(R"({"apiKey":"sk-ant","base_url":"https://x"})", anthropic));
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->use_bearer);
  EXPECT_EQ(auth_headers(*key)->at(0), (std::pair<std::string, std::string>{"x-api-key", "sk-ant"}));
  anthropic.api_key_field = "OTHER";
  EXPECT_EQ(auth_headers(*provider_api_key(make(R"({"apiKey":"sk-ant"})", anthropic)))->at(0).second,
            "Bearer sk-ant");
  auto bad = auth_headers(ProviderApiKey{"sk-\nbad", true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ProxyErrorKind::AuthError);
}

TEST(ProviderAdapter, FormatsAndConversionPaths) {
  EXPECT_TRUE(is_chat_format(make(R"({"api_format":"Chat_Completions"})")));
  auto responses_word = make(R"({"api_format":"responses"})");
  EXPECT_FALSE(is_chat_format(responses_word));
  EXPECT_EQ(provider_dialect(responses_word), ProviderDialect::Chat);
  EXPECT_TRUE(is_chat_format(make(R"({"base_url":"https://x.example/v1/chat/completions/"})")));
  auto chat = make(R"({"api_format":"openai_chat","base_url":"https://x.example"})");
  EXPECT_TRUE(is_chat_conversion_path(chat, "/v1/responses?x=1"));
  EXPECT_FALSE(is_chat_conversion_path(chat, "/v1/responses/"));
  app_config::ProviderMeta m;
  m.api_format = "anthropic";
  EXPECT_TRUE(is_anthropic_conversion_path(make(R"({})", m), "/responses"));
  Provider official = make(R"({})");
  official.id = "codex-official";
  official.category = "official";
  EXPECT_TRUE(is_official_provider(official));
  EXPECT_EQ(*provider_base_url(official), kOfficialBaseUrl);
}

TEST(ProviderAdapter, OfficialBaseUrlFollowsTheHostSetting) {
  larkspan::testing::TempHome home;
  settings::testing::reset_settings_store();
  Provider official = make(R"({})");
  official.id = "codex-official";
  official.category = "official";
  EXPECT_EQ(*provider_base_url(official), kOfficialBaseUrl);

  settings::CatalogHostsSettings hosts;
  hosts.chatgpt_origin = "http://127.0.0.1:8123/";
  ASSERT_TRUE(settings::set_catalog_hosts(hosts));
  EXPECT_EQ(*provider_base_url(official), "http://127.0.0.1:8123/backend-api/codex");

  // Edited by hand into an address with a path: the official send is refused with the reason.
  larkspan::testing::write_file(
      settings::get_settings_path(),
      R"({"catalogHosts":{"chatgptOrigin":"https://chatgpt.example/backend-api"}})");
  settings::testing::reset_settings_store();
  auto refused = provider_base_url(official);
  ASSERT_FALSE(refused);
  EXPECT_NE(
      refused.error().display().find("catalogHosts.chatgptOrigin \"https://chatgpt.example/backend-api\""),
      std::string::npos)
      << refused.error().display();
  settings::testing::reset_settings_store();
}

TEST(ProviderAdapter, CatalogSubstitution) {
  auto p = make(R"({"model":"configured","modelCatalog":{"models":[{"model":"listed"}]}})");
  json::value body = json::parse(R"({"model":" listed "})");
  EXPECT_EQ(substitute_catalog_model(p, body), "listed");
  EXPECT_EQ(body.at("model"), " listed ");
  larkspan::proxy::notices::clear();
  body = json::parse(R"({"model":"other"})");
  EXPECT_EQ(substitute_catalog_model(p, body), "configured");
  EXPECT_EQ(body.at("model"), "configured");
  // The replacement is told to the user, once per replaced request.
  const auto told = larkspan::proxy::notices::snapshot();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, "model_substituted");
  EXPECT_EQ(told[0].severity, larkspan::proxy::notices::NoticeSeverity::Warning);
  EXPECT_EQ(told[0].provider_id.value_or(""), p.id);
  EXPECT_EQ(told[0].model.value_or(""), "other");
  EXPECT_EQ(told[0].detail.value_or(""), "→ configured");
  // A listed model, or none requested, is no replacement.
  for (const char* quiet : {R"({"model":"listed"})", R"({})"}) {
    body = json::parse(quiet);
    substitute_catalog_model(p, body);
  }
  EXPECT_EQ(larkspan::proxy::notices::snapshot().size(), 1u);
}

TEST(ProviderAdapter, PromptCacheKeyAndJsonSchema) {
  app_config::ProviderMeta m;
  m.prompt_cache_routing = "Enabled";  // not "enabled": auto
  auto p = make(R"({"base_url":"https://api.openai.com/v1"})", m);
  json::value body = json::object{};
  EXPECT_TRUE(prompt_cache_key_mode(p, body, std::nullopt, "conv-1"));
  EXPECT_EQ(body.at("prompt_cache_key"), "conv-1");
  auto other = make(R"({"base_url":"https://other.example/v1"})");
  json::value body2 = json::object{};
  EXPECT_FALSE(prompt_cache_key_mode(other, body2, "k", std::nullopt));

  app_config::ProviderMeta flag;
  flag.codex_chat_reasoning = app_config::CodexChatReasoningConfig{};
  flag.codex_chat_reasoning->supports_json_schema = false;
  EXPECT_FALSE(supports_json_schema_output(make(R"({"base_url":"https://api.openai.com/v1"})", flag)));
  EXPECT_TRUE(supports_json_schema_output(make(R"({"base_url":"https://api.openai.com/v1"})")));
}

/// Every answer of the adapter, from a record read anew or from its prepared facts.
template <typename P>
std::string answers_of(const P& p) {
  std::string out;
  auto flag = [&out](std::string_view name, bool v) { out += fmt::format("{}={} ", name, v); };
  if (auto base = provider_base_url(p)) {
    out += "base=" + *base + " ";
  } else {
    out += "base-error=" + base.error().display() + " ";
  }
  if (auto key = provider_api_key(p)) out += fmt::format("key={}/{} ", key->key, key->use_bearer);
  out += "model=" + provider_model(p).value_or("-") + " ";
  flag("codex_settings", provider_codex_settings(p));
  flag("chat", is_chat_format(p));
  flag("anthropic", is_anthropic_format(p));
  out += fmt::format("dialect={} ", static_cast<int>(provider_dialect(p)));
  flag("chat_path", is_chat_conversion_path(p, "/v1/responses?x=1"));
  flag("anthropic_path", is_anthropic_conversion_path(p, "/responses/compact"));
  flag("xai", is_xai_provider(p));
  flag("json_schema", supports_json_schema_output(p));
  for (const char* asked : {R"({"model":"listed"})", R"({"model":"other"})", R"({"input":[]})"}) {
    // The Chat reasoning style and tool-call history scope: a prepared provider's from the
    // base URL and settings texts its facts hold.
    std::optional<app_config::CodexChatReasoningConfig> style;
    std::optional<std::string> scope;
    const http_client::Headers headers;
    if constexpr (std::is_same_v<P, PreparedProvider>) {
      style = chat_reasoning_style(p, json::parse(asked), p.facts.written_base_url);
      scope = chat::history::header_fingerprint(p, p.facts.settings_text, p.facts.overrides_text, "thread",
                                                asked, "http://u", headers, {});
    } else {
      style = chat_reasoning_style(p, json::parse(asked));
      scope = chat::history::header_fingerprint(p, "thread", asked, "http://u", headers, {});
    }
    out += "scope=" + scope.value_or("-") + " ";
    out += style ? fmt::format("style={}/{}/{} ", style->thinking_param.value_or("-"),
                               style->effort_param.value_or("-"), style->effort_value_mode.value_or("-"))
                 : "style=- ";
    json::value body = json::parse(asked);
    out += "substituted=" + substitute_catalog_model(p, body).value_or("-") + " ";
    json::value chat_body = json::parse(asked);
    out += "chat_substituted=" + substitute_catalog_model_for_chat(p, chat_body).value_or("-") + " ";
    out += json::serialize(body) + json::serialize(chat_body) + " ";
  }
  json::value body = json::object{};
  flag("cache_key", prompt_cache_key_mode(p, body, std::nullopt, "conv-1"));
  return out;
}

// A prepared provider answers as its record read anew does, across every source of every fact.
TEST(ProviderAdapter, PreparedProvidersAnswerAsTheirRecords) {
  larkspan::testing::TempHome home;
  settings::testing::reset_settings_store();
  ::setenv("LK_TEST_PREPARED_KEY", " sk-env ", 1);
  app_config::ProviderMeta anthropic;
  anthropic.api_format = "anthropic";
  anthropic.api_key_field = "ANTHROPIC_API_KEY";
  app_config::ProviderMeta responses;
  responses.api_format = "openai_responses";
  responses.prompt_cache_routing = "enabled";
  app_config::ProviderMeta xai_oauth;
  xai_oauth.provider_type = "xai_oauth";
  app_config::ProviderMeta overrides;
  overrides.local_proxy_request_overrides = app_config::LocalProxyRequestOverrides{};
  overrides.local_proxy_request_overrides->body = json::parse(R"({"temperature":0.2,"b":[1,{"a":2}]})");
  app_config::ProviderMeta schema_off;
  schema_off.codex_chat_reasoning = app_config::CodexChatReasoningConfig{};
  schema_off.codex_chat_reasoning->supports_json_schema = false;
  struct Case {
    std::string_view settings;
    std::optional<app_config::ProviderMeta> meta;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"("not an object")", std::nullopt},
      {R"({"base_url":"https://a.example/v1///","apiKey":" sk-a ","model":" m "})", std::nullopt},
      {R"({"base_url":5,"baseURL":"https://api.x.ai/v1","api_key":"sk-b"})", std::nullopt},
      {R"({"baseURL":"https://x.example/v1/chat/completions/","env":{"OPENAI_API_KEY":"sk-e"}})",
       std::nullopt},
      {R"({"config":"base_url = 'https://c.example/v1' not toml [","auth":{"OPENAI_API_KEY":" "}})",
       std::nullopt},
      {R"({"config":"model_provider = \"x\"\nmodel = \"gpt-5\"\n[model_providers.x]\nbase_url = \"https://api.openai.com/v1/\"\nwire_api = \"chat\"\nenv_key = \"K\"\nexperimental_bearer_token = \" tok \"\n","modelCatalog":{"models":[{"model":"listed"},{"model":" "}]}})",
       std::nullopt},
      {R"({"config":"model_provider = \"k\"\n[model_providers.k]\nbase_url = \"https://api.kimi.com/coding/\"\nrequires_openai_auth = true\n[model_providers.k.http_headers]\nAuthorization = \"x\"\n"})",
       std::nullopt},
      {R"({"config":"model_provider = \"h\"\n[model_providers.h]\nbase_url = \"https://h.example\"\n[model_providers.h.env_http_headers]\nX-Api-Key = \"H_KEY\"\n"})",
       responses},
      {R"({"config":"[models]\ndefault = \"m\"\n[model.m]\nmodel = \" gpt-x \"\nbase_url = \"https://t.example/\"\napi_key = \"  \"\nenv_key = \"LK_TEST_PREPARED_KEY\"\n"})",
       std::nullopt},
      {R"({"config":{"base_url":"https://o.example/v1","apiKey":"sk-o"},"api_format":"claude"})", anthropic},
      {R"({"apiKey":"sk-ant","base_url":"https://x"})", anthropic},
      {R"({"base_url":"https://api.openai.com/v1","apiFormat":"messages"})", schema_off},
      {R"({"config":"wire_api = \"anthropic\"\nbase_url = \"https://w.example\"\n"})", std::nullopt},
      {R"({})", xai_oauth},
      {R"({"config":"model_provider = \"d\"\n[model_providers.d]\nbase_url = \"https://api.deepseek.com/v1\"\n"})",
       std::nullopt},
      {R"({"base_url":"https://openrouter.ai/api/v1"})", std::nullopt},
      {R"({"base_url":"https://o.example/v1","z":{"y":1,"x":[2,1]}})", overrides},
  };
  for (const auto& c : cases) {
    const auto record = make(c.settings, c.meta);
    EXPECT_EQ(answers_of(PreparedProvider(record)), answers_of(record)) << c.settings;
  }
  Provider official = make(R"({"config":"model = \"gpt-5\"\n"})");
  official.id = "codex-official";
  official.category = "official";
  const PreparedProvider prepared(official);
  EXPECT_EQ(answers_of(prepared), answers_of(official));
  // The official address follows the host setting after the provider was prepared.
  settings::CatalogHostsSettings hosts;
  hosts.chatgpt_origin = "http://127.0.0.1:8123/";
  ASSERT_TRUE(settings::set_catalog_hosts(hosts));
  EXPECT_EQ(*provider_base_url(prepared), "http://127.0.0.1:8123/backend-api/codex");
  // The template's environment variable is read when the key is asked for.
  const PreparedProvider from_env(make(cases[9].settings));
  ::setenv("LK_TEST_PREPARED_KEY", "sk-later", 1);
  EXPECT_EQ(provider_api_key(from_env)->key, "sk-later");
  ::unsetenv("LK_TEST_PREPARED_KEY");
  EXPECT_FALSE(provider_api_key(from_env));
  settings::testing::reset_settings_store();
}

}  // namespace
}  // namespace larkspan::proxy::upstream
