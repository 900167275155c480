// Model routing end to end on a real proxy, database file and settings file:
// the model-routing commands on a managed connection, the /models catalogue
// from a mirror (cache file, conditional refresh, stale copy, no copy) and from
// the official back end (credential check over HTTPS), and a Responses request
// for an exposed pool model converged on its way to the gateway.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <regex>

#include "base/config/paths.hpp"
#include "model_routing_e2e/managed_road.hpp"
#include "providers/catalog/provider_service.hpp"
#include "proxy/core/notices.hpp"
#include "proxy/core/time_text.hpp"
#include "proxy/endpoints/mirror_cache.hpp"
#include "proxy/model_routing/served_cache.hpp"
#include "service_identity/device_key.hpp"
#include "settings/accessors.hpp"
#include "support/loopback_proxies.hpp"
#include "support/scoped_env.hpp"
#include "support/test_certificate.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

json::value view_of(const commands::CommandOutcome& out) {
  EXPECT_TRUE(out.ok) << out.error_text();
  return out.value;
}

std::vector<std::string> pool_ids(const json::value& view) {
  std::vector<std::string> ids;
  for (const auto& m : view.at("models").as_array()) ids.emplace_back(m.at("id").as_string());
  return ids;
}

class ModelRoutingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy::model_routing::clear_served_cache();
    proxy::endpoints::clear_mirror_slot();
    proxy::notices::clear();
  }
  void TearDown() override {
    proxy::model_routing::clear_served_cache();
    proxy::endpoints::clear_mirror_slot();
  }
};

TEST_F(ModelRoutingE2E, CommandsEditTheManagedConnectionsPool) {
  ManagedRoad road;
  road.connect();

  auto view = view_of(road.invoke("model_routing_get"));
  EXPECT_EQ(view.at("providerId"), "custom-managed");
  EXPECT_EQ(view.at("unroutableReason"), "routeOff");
  std::vector<std::string> keys;
  for (const auto& kv : view.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"providerId", "providerName", "connected", "routeActive", "routable",
                                      "unroutableReason", "exposedCount", "hiddenCount", "officialSlugs",
                                      "models", "fetchedAt", "modelsDevUpdatedAt", "pricing"}));

  view = view_of(road.invoke("model_routing_set_exposed", {{"model", " kimi-k2 "}, {"exposed", true}}));
  view = view_of(road.invoke("model_routing_set_exposed", {{"model", "kimi-k2"}, {"exposed", true}}));
  EXPECT_EQ(pool_ids(view), std::vector<std::string>{"kimi-k2"});
  EXPECT_EQ(view.at("exposedCount"), 1);
  view = view_of(road.invoke("model_routing_set_exposed", {{"model", "not-there"}, {"exposed", false}}));
  EXPECT_EQ(pool_ids(view), std::vector<std::string>{"kimi-k2"});

  auto missing = road.invoke("model_routing_set_picker_hidden", {{"model", " ghost "}, {"hidden", true}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error_text(), "模型 ghost 不在当前连接的模型池里");
  view = view_of(road.invoke("model_routing_set_picker_hidden", {{"model", "kimi-k2"}, {"hidden", true}}));
  EXPECT_EQ(view.at("hiddenCount"), 1);

  json::value entry = {{"id", " kimi-k2 "},
                       {"exposed", true},
                       {"capabilities", {{"contextWindow", 8191}, {"reasoning", true}}}};
  auto small = road.invoke("model_routing_update_model", {{"entry", entry}});
  EXPECT_EQ(small.error_text(), "error_context_window_too_small");
  entry.as_object()["capabilities"] = {{"contextWindow", 8192},
                                       {"reasoning", true},
                                       {"reasoningEfforts", json::array{"high", " ", "high", "low"}}};
  view = view_of(road.invoke("model_routing_update_model", {{"entry", entry}}));
  const auto& stored = view.at("models").as_array()[0];
  EXPECT_EQ(stored.at("id"), "kimi-k2");
  EXPECT_EQ(stored.at("capabilitySource"), "manual");
  EXPECT_EQ(json::serialize(stored.at("capabilities").at("reasoningEfforts")), R"(["high","low"])");

  EXPECT_EQ(road.invoke("model_routing_remove_model", {{"model", "  "}}).error_text(), "模型 id 不能为空");
  view = view_of(road.invoke("model_routing_remove_model", {{"model", "kimi-k2"}}));
  EXPECT_TRUE(view.at("models").as_array().empty());

  // Any other connection may be shown but not changed.
  ASSERT_TRUE(providers::catalog::switch_provider(road.road.takeover.service(), "custom-codex-connection"));
  EXPECT_EQ(road.invoke("model_routing_set_exposed", {{"model", "x"}, {"exposed", true}}).error_text(),
            "当前连接不支持模型列表。");
  EXPECT_EQ(view_of(road.invoke("model_routing_get")).at("unroutableReason"), "unsupportedProvider");
}

// model_routing_fetch_models asks the gateway through the outbound proxy set for relay
// traffic (never a proxy from the environment), signed for the maker's service; it keeps the
// first 2,000 models and refuses an empty list.
TEST_F(ModelRoutingE2E, FetchModelsGoesThroughTheRelayProxySignedAndCapped) {
  ManagedRoad road;
  road.connect();
  settings::CatalogHostsSettings hosts;
  hosts.models_dev_origin = road.mock.base_url();  // the public catalogue is not reachable: none
  ASSERT_TRUE(settings::set_catalog_hosts(hosts));
  LoopbackProxy relay_proxy(LoopbackProxy::Kind::Socks5);
  settings::EgressProxySettings egress;
  egress.relay_via_proxy = true;
  egress.proxy_url = relay_proxy.url();
  ASSERT_TRUE(settings::set_egress_proxy(egress));
  // A proxy in the environment that nothing may use.
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");

  std::size_t listed = 2001;
  road.mock.set_handler([&](const SeenRequest& seen) {
    if (seen.target.find("/models") == std::string::npos ||
        seen.target.find("models.json") != std::string::npos) {
      return MockReply::json(404, "{}");
    }
    json::array data;
    for (std::size_t i = 0; i < listed; ++i) data.push_back(json::object{{"id", "m-" + std::to_string(i)}});
    return MockReply::json(200, json::serialize(json::object{{"data", data}}));
  });
  auto fetched = road.invoke("model_routing_fetch_models");
  ASSERT_TRUE(fetched.ok) << fetched.error_text();
  const auto ids = pool_ids(fetched.value);
  ASSERT_EQ(ids.size(), 2000u);
  EXPECT_EQ(ids.front(), "m-0");
  EXPECT_EQ(ids.back(), "m-1999");
  EXPECT_GE(relay_proxy.tunnel_count(), 1u);

  std::optional<SeenRequest> list_request;
  for (const auto& seen : road.mock.requests()) {
    if (seen.target.find("/models") != std::string::npos &&
        seen.target.find("models.json") == std::string::npos && seen.header("authorization")) {
      list_request = seen;
    }
  }
  ASSERT_TRUE(list_request);
  EXPECT_EQ(list_request->header("authorization"), "Bearer " + std::string(kGatewayKey));
  for (auto name :
       {service_identity::device_key::kSignatureHeader, service_identity::device_key::kTimestampHeader,
        service_identity::device_key::kNonceHeader}) {
    EXPECT_TRUE(list_request->header(name)) << name;
  }

  listed = 0;
  auto empty = road.invoke("model_routing_fetch_models");
  ASSERT_FALSE(empty.ok);
  EXPECT_EQ(empty.error_text(), "AI 网关返回了空模型列表");
  EXPECT_EQ(pool_ids(view_of(road.invoke("model_routing_get"))).size(), 2000u) << "the stored pool stays";
}

HttpAnswer get_models(ManagedRoad& road, std::string query = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  return http_request("GET", road.route_url() + "/models" + query, std::move(headers));
}

// The official catalogue at `origin`, trusted through `ca_file`, with this computer's
// ChatGPT login ("tok-local") in Codex's auth file; then the takeover.
void use_official_catalogue(ManagedRoad& road, const std::string& origin,
                            const std::filesystem::path& ca_file) {
  settings::CatalogHostsSettings hosts;
  hosts.chatgpt_origin = origin;
  hosts.extra_ca_file = ca_file.string();
  ASSERT_TRUE(settings::set_catalog_hosts(hosts));
  settings::ModelCatalogSourceSettings source;
  source.source = "official";
  ASSERT_TRUE(settings::set_model_catalog_source(source));
  write_file(road.road.takeover.codex_home() / "auth.json",
             R"({"auth_mode":"chatgpt","tokens":{"access_token":"tok-local","account_id":"acct-1"}})");
  ::chmod((road.road.takeover.codex_home() / "auth.json").c_str(), 0600);
  road.take_over();
}

TEST_F(ModelRoutingE2E, MirrorCatalogueIsCachedRefreshedAndServedStale) {
  ManagedRoad road;
  road.connect();
  ASSERT_TRUE(
      view_of(road.invoke("model_routing_set_exposed", {{"model", "deepseek-chat"}, {"exposed", true}}))
          .is_object());
  road.take_over();

  auto first = get_models(road, "?client_version=0.1.0");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(road.mirror_requests().size(), 1u);
  EXPECT_EQ(road.mirror_requests()[0].header("accept"), "application/json");
  EXPECT_FALSE(road.mirror_requests()[0].header("if-none-match"));
  const auto first_body = first.json();
  const auto& models = first_body.at("models").as_array();
  ASSERT_EQ(models.size(), 2u) << first.body;
  EXPECT_EQ(models[0].at("slug"), "gpt-5");
  EXPECT_EQ(models[1].at("slug"), "deepseek-chat");
  // An exposed pool model without facts: the defaults of a full-build entry.
  const auto& appended = models[1];
  EXPECT_EQ(appended.at("priority"), 1000);
  EXPECT_EQ(appended.at("shell_type"), "unified_exec");
  EXPECT_EQ(appended.at("visibility"), "list");
  EXPECT_EQ(appended.at("description"), "unknown vendor · Gateway");
  EXPECT_EQ(appended.at("context_window"), 128000);
  EXPECT_EQ(json::serialize(appended.at("input_modalities")), R"(["text","image"])");
  EXPECT_EQ(json::serialize(appended.at("truncation_policy")), R"({"mode":"tokens","limit":10000})");
  EXPECT_TRUE(appended.at("default_reasoning_level").is_null());
  EXPECT_TRUE(appended.at("base_instructions").as_string().starts_with("You are a coding agent"));
  EXPECT_TRUE(std::regex_match(std::string(first.headers.get("etag").value_or("")),
                               std::regex("\"m1-lk[0-9a-f]{16}\"")))
      << first.headers.get("etag").value_or("<none>");

  const auto cache_path = config::get_app_config_dir() / "models-mirror-cache.json";
  auto cache = json::parse(read_file(cache_path));
  std::vector<std::string> keys;
  for (const auto& kv : cache.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "fetched_at", "etag", "upstream_fetched_at", "envelope"}));
  EXPECT_TRUE(std::string(cache.at("fetched_at").as_string()).ends_with("Z"));
  EXPECT_EQ(cache.at("etag"), "\"m1\"");
  struct stat st {};
  ASSERT_EQ(::stat(cache_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Within refreshHours: served from the copy, nothing asked.
  ASSERT_EQ(get_models(road).status, 200);
  EXPECT_EQ(road.mirror_requests().size(), 1u);

  // Thirteen hours later: a conditional request; a 304 renews only fetched_at.
  auto age_copy = [&](std::chrono::hours age) {
    auto text = json::parse(read_file(cache_path));
    text.as_object()["fetched_at"] = proxy::core::rfc3339_utc_z(std::chrono::system_clock::now() - age);
    write_file(cache_path, json::serialize(text));
    proxy::endpoints::clear_mirror_slot();
    return text;
  };
  auto aged = age_copy(13h);
  road.mirror = [](const SeenRequest&) { return MockReply::json(304, ""); };
  ASSERT_EQ(get_models(road).status, 200);
  ASSERT_EQ(road.mirror_requests().size(), 2u);
  EXPECT_EQ(road.mirror_requests()[1].header("if-none-match"), "\"m1\"");
  auto renewed = json::parse(read_file(cache_path));
  EXPECT_NE(renewed.at("fetched_at"), aged.at("fetched_at"));
  renewed.as_object()["fetched_at"] = aged.at("fetched_at");
  EXPECT_EQ(renewed, aged);

  // The mirror fails: the copy is served stale with the warning and a notice.
  age_copy(13h);
  road.mirror = [](const SeenRequest&) { return MockReply::json(500, R"({"error":"down"})"); };
  auto stale = get_models(road);
  ASSERT_EQ(stale.status, 200) << stale.body;
  EXPECT_TRUE(std::string(stale.headers.get("warning").value_or("")).ends_with("Response is Stale\""));
  const auto notices = proxy::notices::snapshot();
  EXPECT_TRUE(
      std::any_of(notices.begin(), notices.end(), [](const auto& n) { return n.kind == "catalog_stale"; }));

  // A copy that does not parse counts as none: the mirror is asked afresh, without a tag.
  write_file(cache_path, "{\"url\":");
  proxy::endpoints::clear_mirror_slot();
  road.mirror = [](const SeenRequest&) {
    auto reply = MockReply::json(200, mirror_catalogue());
    reply.headers.emplace_back("ETag", "\"m2\"");
    return reply;
  };
  const auto asked_before = road.mirror_requests().size();
  ASSERT_EQ(get_models(road).status, 200);
  ASSERT_EQ(road.mirror_requests().size(), asked_before + 1);
  EXPECT_FALSE(road.mirror_requests().back().header("if-none-match"));
  EXPECT_EQ(json::parse(read_file(cache_path)).at("etag"), "\"m2\"");

  // No copy at all: the catalogue is unavailable.
  road.mirror = [](const SeenRequest&) { return MockReply::json(500, R"({"error":"down"})"); };
  std::filesystem::remove(cache_path);
  proxy::endpoints::clear_mirror_slot();
  auto unavailable = get_models(road);
  EXPECT_EQ(unavailable.status, 503);
  const std::string message(unavailable.json().at("error").at("message").as_string());
  EXPECT_NE(message.find("The mirror catalog is unavailable: "), std::string::npos) << message;
  EXPECT_EQ(unavailable.json().at("error").at("type"), "larkspan_catalog_unavailable");
}

// Entries of the mirror's list that are no model record never reach Codex; the records do.
TEST_F(ModelRoutingE2E, MirrorEntriesThatAreNoModelRecordAreDropped) {
  ManagedRoad road;
  road.mirror = [](const SeenRequest&) {
    auto catalogue = json::parse(mirror_catalogue());
    auto& list = catalogue.at("models").as_array();
    list.insert(list.begin(), json::value("gpt-5"));
    list.emplace_back(7);
    list.emplace_back(json::object{{"display_name", "no slug"}, {"visibility", "list"}});
    list.emplace_back(json::object{{"slug", 5}, {"visibility", "list"}});
    return MockReply::json(200, json::serialize(catalogue));
  };
  road.connect();
  road.take_over();
  auto served = get_models(road, "?client_version=0.1.0");
  ASSERT_EQ(served.status, 200) << served.body;
  const auto body = served.json();
  std::vector<std::string> slugs;
  for (const auto& entry : body.at("models").as_array()) {
    ASSERT_TRUE(entry.is_object()) << served.body;
    slugs.emplace_back(entry.at("slug").as_string());
  }
  EXPECT_EQ(slugs, std::vector<std::string>{"gpt-5"}) << served.body;
}

TEST_F(ModelRoutingE2E, AutoDelegationEntryComesFirst) {
  ManagedRoad road;
  road.connect();
  settings::AutoDelegationSettings delegation;
  delegation.enabled = true;
  delegation.picker = settings::DelegationPicker{"gpt-5", "Plan, then hand out."};
  ASSERT_TRUE(settings::set_auto_delegation_value(delegation));
  road.mirror = [](const SeenRequest&) { return MockReply::json(200, mirror_catalogue()); };
  road.take_over();
  auto answer = get_models(road);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Without a mirror tag the catalogue's own tag stands alone.
  EXPECT_TRUE(std::regex_match(std::string(answer.headers.get("etag").value_or("")),
                               std::regex("\"lk[0-9a-f]{16}\"")))
      << answer.headers.get("etag").value_or("<none>");
  const auto body = answer.json();
  const auto& models = body.at("models").as_array();
  EXPECT_EQ(models[0].at("slug"), "auto-delegation");
  EXPECT_EQ(models[0].at("display_name"), "智能分工 · Auto delegation");
}

TEST_F(ModelRoutingE2E, OfficialCatalogueChecksTheClientCredential) {
  ManagedRoad road;
  road.connect();
  const auto cert = make_test_certificate(road.road.takeover.codex_home().parent_path() / "tls");
  MockUpstream chatgpt(cert);
  chatgpt.set_handler([](const SeenRequest&) {
    auto reply = MockReply::json(200, mirror_catalogue());
    reply.headers.emplace_back("ETag", "\"official-1\"");
    return reply;
  });
  ASSERT_NO_FATAL_FAILURE(use_official_catalogue(road, chatgpt.base_url(), cert.cert_pem));

  auto none = get_models(road);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.json().at("error").at("message"),
            "official model catalog unavailable: The client sent no Authorization header, so the official "
            "request was "
            "refused.");
  auto other = get_models(road, "", {{"Authorization", "Bearer someone-else"}});
  EXPECT_EQ(other.status, 503);
  EXPECT_NE(std::string(other.json().at("error").at("message").as_string())
                .find("The client bearer is not this computer's ChatGPT login"),
            std::string::npos);
  EXPECT_EQ(chatgpt.request_count(), 0u) << "nothing is sent after a refusal";

  auto accepted =
      get_models(road, "?client_version=0.1.0", {{"Authorization", "bearer tok-local"}, {"Cookie", "c=1"}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  ASSERT_EQ(chatgpt.request_count(), 1u);
  const auto seen = chatgpt.requests()[0];
  EXPECT_EQ(seen.target, "/backend-api/codex/models?client_version=0.1.0");
  EXPECT_EQ(seen.header("authorization"), "bearer tok-local");
  EXPECT_FALSE(seen.header("cookie"));
  EXPECT_TRUE(std::string(accepted.headers.get("etag").value_or("")).starts_with("\"official-1"));
}

// The extra CA file is read off the request's thread once its path is in force: a file that
// cannot be read fails the fetch with its own text (and is tried again), a file read once
// keeps serving while the setting names it.
TEST_F(ModelRoutingE2E, OfficialCatalogueKeepsTheExtraCaFileItRead) {
  ManagedRoad road;
  road.connect();
  const auto tls = road.road.takeover.codex_home().parent_path() / "tls";
  const auto cert = make_test_certificate(tls);
  MockUpstream chatgpt(cert);
  chatgpt.set_handler([](const SeenRequest&) { return MockReply::json(200, mirror_catalogue()); });
  const auto ca_file = tls / "later" / "ca.pem";
  ASSERT_NO_FATAL_FAILURE(use_official_catalogue(road, chatgpt.base_url(), ca_file));
  const std::vector<std::pair<std::string, std::string>> login{{"Authorization", "Bearer tok-local"}};

  auto missing = get_models(road, "", login);
  EXPECT_EQ(missing.status, 503);
  EXPECT_NE(missing.body.find("cannot open CA file '" + ca_file.string() + "'"), std::string::npos)
      << missing.body;
  EXPECT_EQ(chatgpt.request_count(), 0u);

  write_file(ca_file, read_file(cert.cert_pem));
  ASSERT_EQ(get_models(road, "", login).status, 200);
  ASSERT_EQ(chatgpt.request_count(), 1u);

  std::filesystem::remove(ca_file);
  ASSERT_EQ(get_models(road, "", login).status, 200);
  EXPECT_EQ(chatgpt.request_count(), 2u);
}

TEST_F(ModelRoutingE2E, ResponsesRequestForAnExposedPoolModelIsConverged) {
  ManagedRoad road;
  road.connect();
  json::value entry = {{"id", "deepseek-chat"},
                       {"exposed", true},
                       {"capabilities", {{"reasoning", false}, {"imageInput", false}}}};
  ASSERT_TRUE(road.invoke("model_routing_update_model", {{"entry", entry}}).ok);
  road.take_over();
  ASSERT_EQ(get_models(road).status, 200);

  auto answer = http_request("POST", road.route_url() + "/responses",
                             {{"content-type", "application/json"}, {"x-codex-thread-id", "thread-pool"}},
                             R"({"model":"deepseek-chat","stream":true,"reasoning":{"effort":"high"},
                                 "include":["reasoning.encrypted_content"],"tools":[{"type":"web_search"}],
                                 "input":[{"role":"user","content":[{"type":"input_image","image_url":"data:x"}]}]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(std::regex_match(std::string(answer.headers.get("x-models-etag").value_or("")),
                               std::regex("\"m1-lk[0-9a-f]{16}\"")));
  const auto sent = road.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), std::string("Bearer ") + std::string(kGatewayKey));
  const auto body = json::parse(sent[0].body);
  EXPECT_EQ(body.at("model"), "deepseek-chat");
  EXPECT_FALSE(body.as_object().contains("reasoning"));
  EXPECT_FALSE(body.as_object().contains("include"));
  EXPECT_TRUE(body.at("tools").as_array().empty());
  EXPECT_EQ(body.at_pointer("/input/0/content/0/text"), "[Unsupported Image]");
}

// A compaction trigger on a managed connection is compacted by the proxy itself when the pool
// routes the model away from the official models: a model of another vendor, or an official-looking
// one the pool sends as Chat Completions. A model of the official catalogue (whatever its spaces
// and letter case) goes to the gateway's own compaction.
TEST_F(ModelRoutingE2E, CompactionTriggerForARoutedModelIsCompactedWhereThePoolSendsIt) {
  struct Case {
    std::string entry_id;
    std::string asked;
    std::string dialect;
    bool local;
  };
  const Case cases[] = {
      {"deepseek-chat", "deepseek-chat", "responses", true},
      {"gpt-5.9-nova", "gpt-5.9-nova", "chat", true},
      {"gpt-5.9-nova", "gpt-5.9-nova", "responses", false},
      {"GPT-5", " GPT-5 ", "chat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked + " as " + c.dialect);
    proxy::model_routing::clear_served_cache();
    proxy::endpoints::clear_mirror_slot();
    ManagedRoad road;
    road.connect();
    road.mock.set_handler([&road](const SeenRequest& seen) {
      if (seen.target.find("models.json") != std::string::npos) return road.mirror(seen);
      if (seen.target.ends_with("/chat/completions")) {
        return MockReply::json(200, R"({"id":"c1","object":"chat.completion","model":"m","choices":[
            {"index":0,"message":{"role":"assistant","content":"the summary"},"finish_reason":"stop"}]})");
      }
      return main_road_answer_stream();
    });
    json::value entry = {{"id", c.entry_id}, {"exposed", true}, {"upstreamDialect", c.dialect}};
    ASSERT_TRUE(road.invoke("model_routing_update_model", {{"entry", entry}}).ok);
    road.take_over();
    ASSERT_EQ(get_models(road).status, 200);

    json::object trigger{{"model", c.asked},
                         {"stream", true},
                         {"input", json::array{json::object{{"role", "user"}, {"content", "hi"}},
                                               json::object{{"type", "compaction_trigger"}}}}};
    auto answer =
        http_request("POST", road.route_url() + "/responses",
                     {{"content-type", "application/json"}, {"x-codex-thread-id", "thread-compact"}},
                     json::serialize(trigger));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto sent = road.model_requests();
    ASSERT_EQ(sent.size(), 1u);
    const auto sent_body = json::parse(sent[0].body);
    // The trigger goes out as the client sent it, or a summary request in the pool's dialect.
    const auto* input = sent_body.as_object().if_contains("input");
    const bool trigger_sent = input && input->is_array() && !input->as_array().empty() &&
                              input->as_array().back().as_object().contains("type") &&
                              input->as_array().back().at("type") == "compaction_trigger";
    EXPECT_EQ(trigger_sent, !c.local) << sent[0].body;
    EXPECT_EQ(answer.body.find("\"type\":\"compaction\"") != std::string::npos, c.local) << answer.body;
  }
}

}  // namespace
}  // namespace larkspan::testing
