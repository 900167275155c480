// Rules of the model pools: dialect choice, name and path predicates, effort
// ranks, look-ups in the stored pools and the routing view's counts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/support/record.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"
#include "proxy/model_routing/served_cache.hpp"
#include "proxy/model_routing/view.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::model_routing {
namespace {

namespace json = boost::json;
using settings::ModelDialect;

// Sets the id alone. Each test then changes just the fields its rule reads, and the rest keep
// their defaults.
ModelEntry entry(std::string id) {
  ModelEntry e;
  e.id = std::move(id);
  return e;
}

// The order of precedence is: a dialect set by the user, unless it is marked as learned; then the
// server's dialect; then an owner named anthropic; then Responses. The first two cases differ only
// in the learned mark, and that alone turns the result from Anthropic to Chat. The owner is
// compared after trimming and without regard to case.
TEST(ModelRoutingRules, EffectiveDialect) {
  struct Case {
    const char* name;
    ModelDialect upstream;
    bool learned;
    std::optional<ModelDialect> server;
    std::optional<std::string> owner;
    ModelDialect expected;
  };
  const std::vector<Case> cases = {
      {"user anthropic wins over server",
       ModelDialect::Anthropic,
       false,
       ModelDialect::Chat,
       {},
       ModelDialect::Anthropic},
      {"learned takes the server dialect",
       ModelDialect::Anthropic,
       true,
       ModelDialect::Chat,
       {},
       ModelDialect::Chat},
      {"learned without server keeps user", ModelDialect::Chat, true, std::nullopt, {}, ModelDialect::Chat},
      {"auto follows server",
       ModelDialect::Auto,
       false,
       ModelDialect::Anthropic,
       {},
       ModelDialect::Anthropic},
      {"auto owner anthropic", ModelDialect::Auto, false, std::nullopt, std::string("  ANTHROPIC "),
       ModelDialect::Anthropic},
      {"auto default responses", ModelDialect::Auto, false, std::nullopt, {}, ModelDialect::Responses},
  };
  for (const auto& c : cases) {
    auto e = entry("m");
    e.upstream_dialect = c.upstream;
    // Left unset for the other cases, because the presence of this mark is what lets the server's
    // dialect override the user's.
    if (c.learned) e.dialect_learned = settings::LearnedDialect{"t", "r"};
    e.server_dialect = c.server;
    e.owned_by = c.owner;
    EXPECT_EQ(model_entry_dialect(e), c.expected) << c.name;
  }
}

// A vendor prefix, other letter case and a "codex" suffix are accepted. The refused names show
// that a shared beginning is not enough: "gpt-oss-120b" starts with "gpt-" and "omni-x" starts
// with "o", like "o3".
TEST(ModelRoutingRules, OfficialModelNames) {
  for (const char* yes :
       {"openai/gpt-4.1", "gpt-5-codex-mini", "my-codex", "o3", "o4-mini", "codex", "GPT-5"}) {
    EXPECT_TRUE(is_official_model_name(yes)) << yes;
  }
  for (const char* no : {"gpt-oss-120b", "omni-x", "claude-sonnet-4", "deepseek-chat", ""}) {
    EXPECT_FALSE(is_official_model_name(no)) << no;
  }
}

// The query is ignored when a path is compared, but a trailing slash is not: "/v1/responses/" is
// no responses path.
TEST(ModelRoutingRules, PathsAndFlags) {
  EXPECT_TRUE(is_responses_path("/v1/responses?x=1"));
  EXPECT_TRUE(is_responses_path("/responses"));
  EXPECT_FALSE(is_responses_path("/v1/responses/"));
  EXPECT_TRUE(is_compact_path("/responses/compact"));
  EXPECT_FALSE(is_compact_path("/responses"));
  // The trigger is the second item, so the whole input array has to be searched, not just its
  // first entry. An input that is plain text counts as no compaction.
  const auto trigger = json::parse(R"({"input":[{"type":"message"},{"type":"compaction_trigger"}]})");
  EXPECT_TRUE(is_compaction_request("/v1/responses", trigger));
  EXPECT_FALSE(is_compaction_request("/v1/responses", json::parse(R"({"input":"x"})")));

  // Reading the flag also takes it out of the body, so it is not forwarded. The serialised text
  // shows that the remaining keys keep their order.
  auto body = json::parse(R"({"model":"m","_larkspan_force_chat_dialect":true,"input":"hi","stream":true})");
  EXPECT_TRUE(force_chat_dialect_flag(body));
  EXPECT_EQ(json::serialize(body), R"({"model":"m","input":"hi","stream":true})");
  // Only the boolean true switches the dialect. The text "true" reads as false, yet the key is
  // still removed.
  auto other = json::parse(R"({"_larkspan_force_chat_dialect":"true"})");
  EXPECT_FALSE(force_chat_dialect_flag(other));
  EXPECT_TRUE(other.as_object().empty());
}

TEST(ModelRoutingRules, SmallHelpers) {
  // Spaces around the name and letter case are ignored, but the whole name must match: "gpt-5" is
  // not found in a list that holds only "gpt-5x".
  EXPECT_TRUE(contains_ignore_case(" GPT-5 ", {"x", "gpt-5"}));
  EXPECT_FALSE(contains_ignore_case("gpt-5", {"gpt-5x"}));
  // Here letter case counts: "xhigh" gives true with index 5, while "High" gives false with 8.
  EXPECT_EQ(reasoning_effort_index("xhigh"), std::make_pair(true, std::size_t{5}));
  EXPECT_EQ(reasoning_effort_index("High"), std::make_pair(false, std::size_t{8}));
  std::vector<std::string> list;
  // Empty text and repeats are skipped, so three calls leave one element.
  push_unique_text(list, "a");
  push_unique_text(list, "");
  push_unique_text(list, "a");
  EXPECT_EQ(list, std::vector<std::string>{"a"});
  // A path before the last name and letter case do not matter. After "quorvel-" the tests accept
  // "latest" and a version such as "2-mini", and refuse "x", "auto" and nothing at all. Without
  // the hyphen, or with the word at the end as in "my-quorvel", the name does not match.
  EXPECT_TRUE(is_quorvel_model("team/Quorvel-latest"));
  EXPECT_TRUE(is_quorvel_model("gw/QUORVEL-2-mini"));
  EXPECT_FALSE(is_quorvel_model("quorvel-x"));
  EXPECT_FALSE(is_quorvel_model("quorvel-auto"));
  EXPECT_FALSE(is_quorvel_model("quorvel2"));
  EXPECT_FALSE(is_quorvel_model(""));
  EXPECT_FALSE(is_quorvel_model("quorvel-"));
  EXPECT_FALSE(is_quorvel_model("my-quorvel"));
}

// Tests here write to the settings store and the served cache, both shared by the process, so each
// test has to leave them empty for the next.
class StoredPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::testing::reset_settings_store(); }
  void TearDown() override {
    settings::testing::reset_settings_store();
    model_routing::clear_served_cache();
  }
  // Creates the routing settings afresh, which drops any stored before, and then sets the pool of
  // "custom-managed" only. A failed ASSERT leaves this helper but not the calling test, which
  // would go on with the old pool.
  void store(std::vector<ModelEntry> models) {
    ASSERT_TRUE(settings::update_app_settings([&](settings::AppSettings& s) {
      s.model_routing.emplace();
      s.model_routing->connections["custom-managed"].models = std::move(models);
    }));
  }
  // As a member it is built before SetUp and destroyed after TearDown, so both resets of the store
  // run while the temporary home exists.
  testing::TempHome home;
};

// Two entries share an id. The plain look-up returns the first, while the exposed look-up passes
// over it because only the second is exposed. A name of spaces trims to nothing and finds no
// entry.
TEST_F(StoredPoolTest, LookUpsTrimAndTakeTheFirstMatch) {
  auto first = entry("kimi");
  first.display_name = "first";
  auto second = entry("kimi");
  second.display_name = "second";
  second.exposed = true;
  store({first, second});
  EXPECT_FALSE(find_routed_model("custom-managed", "   "));
  EXPECT_EQ(find_routed_model("custom-managed", "  kimi ")->display_name, "first");
  EXPECT_EQ(find_exposed_routed_model("custom-managed", "kimi")->display_name, "second");
  EXPECT_FALSE(find_routed_model("other", "kimi"));
  EXPECT_TRUE(routed_models_for("other").empty());
}

TEST_F(StoredPoolTest, ViewByConnectionClass) {
  auto exposed = entry("deepseek-chat");
  exposed.exposed = true;
  exposed.picker_hidden = true;
  // Once trimmed and compared without case, this id equals the official slug "gpt-5" in the
  // catalogue remembered below.
  auto shadow = entry(" GPT-5 ");
  shadow.exposed = true;
  auto judge = entry("quorvel");
  judge.exposed = true;
  store({exposed, shadow, judge, entry("quiet")});
  // The view takes its official slugs from this remembered catalogue. Without it the list checked
  // below would be empty.
  model_routing::remember_served(model_routing::served_key("custom-managed", 0),
                                 {json::parse(R"({"models":[{"slug":"gpt-5"}]})"), std::nullopt});

  app_config::Provider managed;
  managed.id = "custom-managed";
  managed.name = "Gateway";
  // The second argument says whether the route is active. With false the provider is connected but
  // not routable, and the reason is RouteOff; the same provider with true is routable.
  const auto view = routing_view(managed, false);
  EXPECT_TRUE(view.connected);
  EXPECT_FALSE(view.routable);
  EXPECT_EQ(view.unroutable_reason, UnroutableReason::RouteOff);
  EXPECT_EQ(view.models.size(), 4u);
  // All four entries are listed, but only one is counted although three are exposed. The count
  // therefore applies rules beyond the exposed flag, while the list itself is not filtered.
  EXPECT_EQ(view.exposed_count, 1u);
  EXPECT_EQ(view.hidden_count, 1u);
  EXPECT_EQ(view.official_slugs, std::vector<std::string>{"gpt-5"});
  EXPECT_TRUE(routing_view(managed, true).routable);

  // Without a provider the view is still complete: the reason is written as text, the models as an
  // empty array and the missing time as null, so a reader can count on every key being there.
  const auto none = record::to_value(routing_view(std::nullopt, true));
  EXPECT_EQ(json::serialize(none.at("unroutableReason")), "\"notConnected\"");
  EXPECT_TRUE(none.at("models").as_array().empty());
  EXPECT_TRUE(none.at("fetchedAt").is_null());
  // Key order of the view.
  std::vector<std::string> keys;
  // A boost::json object is walked in insertion order, so comparing the collected keys checks
  // their order as well as their names.
  for (const auto& kv : none.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"providerId", "providerName", "connected", "routeActive", "routable",
                                      "unroutableReason", "exposedCount", "hiddenCount", "officialSlugs",
                                      "models", "fetchedAt", "modelsDevUpdatedAt", "pricing"}));

  // The route is active in both calls below, so RouteOff cannot be the reason. The first provider
  // is refused as official, the second because its id is not a supported one.
  app_config::Provider official;
  official.id = "codex-official";
  official.category = "official";
  EXPECT_EQ(routing_view(official, true).unroutable_reason, UnroutableReason::OfficialProvider);
  app_config::Provider other;
  other.id = "custom-codex-connection";
  EXPECT_EQ(routing_view(other, true).unroutable_reason, UnroutableReason::UnsupportedProvider);
}

// Ids are gathered from the roles and kept if offered. Two or more distinct ids are used as they
// are; with fewer, the built-in order takes over, limited to what is offered. The first case
// offers astra before luna and gets luna first, so the order is not the pool's.
TEST(QuorvelCandidates, BuiltInFallbackOrder) {
  // Entries meant to be eligible say that their tool calls work.
  auto offered = [](std::vector<std::string> ids) {
    std::vector<ModelEntry> pool;
    for (auto& id : ids) {
      auto e = entry(id);
      e.exposed = true;
      e.capabilities.tool_call = true;
      pool.push_back(e);
    }
    return pool;
  };
  settings::AutoDelegationSettings roles;
  // Fewer than two distinct gathered ids: the built-in order filtered by the offer.
  EXPECT_EQ(quorvel::routing_candidates_from(roles, offered({"gpt-6-astra", "gpt-5.6-luna"})),
            (std::vector<std::string>{"gpt-5.6-luna", "gpt-6-astra"}));
  roles.explorer = "a";
  // A built-in id in other letters is not offered: the single gathered id stays.
  EXPECT_EQ(quorvel::routing_candidates_from(roles, offered({"a", "GPT-5.6-SOL"})),
            std::vector<std::string>{"a"});
  // The same model for two roles is one distinct id, so the built-in order applies.
  roles.worker = "a";
  EXPECT_EQ(quorvel::routing_candidates_from(roles, offered({"a", "gpt-5.6-sol"})),
            std::vector<std::string>{"gpt-5.6-sol"});
  // Now two distinct ids are gathered, so the built-in order is not used and gpt-5.6-sol stays out
  // although it is offered.
  roles.worker = "b";
  EXPECT_EQ(quorvel::routing_candidates_from(roles, offered({"a", "b", "gpt-5.6-sol"})),
            (std::vector<std::string>{"a", "b"}));
  // The worker's model is not in the pool and drops out. Only "a" is left, which is one id too
  // few, so the built-in order decides again.
  roles.worker = "not-offered";
  EXPECT_EQ(quorvel::routing_candidates_from(roles, offered({"a", "gpt-5.6-sol"})),
            std::vector<std::string>{"gpt-5.6-sol"});
}

// Covers which entries may run delegated work at all, and then how the role models are ordered and
// made distinct.
TEST(QuorvelCandidates, EligibilityPlannerLastAndLastPlaceWins) {
  auto model = [](std::string id, bool exposed, std::optional<bool> tools) {
    auto e = entry(std::move(id));
    e.exposed = exposed;
    e.capabilities.tool_call = tools;
    return e;
  };
  struct Case {
    ModelEntry entry;
    bool eligible;
  };
  // A plain gpt id passes while hidden and with tool calls unknown, and fails only when they are
  // known not to work. The other accepted ids need both the exposed flag and working tool calls.
  // The quorvel ids and "auto-delegation" are refused even with both.
  const Case cases[] = {
      {model("gpt-5.6-sol", false, std::nullopt), true},  // a plain gpt id, hidden, tools unknown
      {model("gpt-5.6-sol", false, false), false},        // tool calls known to fail
      {model("gpt-realtime-1", false, std::nullopt), false},
      {model("gpt-realtime-1", true, true), true},  // exposed and tool calls known to work
      {model("gpt-realtime-1", true, std::nullopt), false},
      {model("gpt-image-2", false, true), false},
      {model("kimi-k3", true, true), true},
      {model("kimi-k3", true, std::nullopt), false},
      {model("quorvel-2", true, true), false},
      {model("quorvel-auto", true, true), false},
      {model("auto-delegation", true, true), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorvel::is_eligible_execution_model(c.entry), c.eligible) << c.entry.id;
  }

  std::vector<ModelEntry> pool = {model("gpt-5.6-sol", true, true), model("gpt-6-astra", true, true),
                                  model("kimi-k3", true, true), model("glm-9", true, true)};
  settings::AutoDelegationSettings roles;
  // The planner alone is one gathered id, so the built-in order applies. glm-9 is eligible and
  // offered, but no role names it and it is not in that order, so it is absent.
  roles.planner = "kimi-k3";
  EXPECT_EQ(quorvel::routing_candidates_from(roles, pool),
            (std::vector<std::string>{"gpt-5.6-sol", "gpt-6-astra", "kimi-k3"}));
  // Planner and explorer name the same model. It is kept once, at the planner's place at the end,
  // so the worker's glm-9 comes first.
  roles.explorer = "kimi-k3";
  roles.worker = "glm-9";
  EXPECT_EQ(quorvel::routing_candidates_from(roles, pool), (std::vector<std::string>{"glm-9", "kimi-k3"}));
  // Never more than eight.
  std::vector<ModelEntry> many;
  // All twelve are eligible, but being offered is not enough: with no role naming them and none in
  // the built-in order the result is empty. Naming m1 and m2 gives exactly those two.
  for (int i = 0; i < 12; ++i) many.push_back(model("m" + std::to_string(i), true, true));
  settings::AutoDelegationSettings none;
  EXPECT_TRUE(quorvel::routing_candidates_from(none, many).empty());
  none.explorer = "m1";
  none.worker = "m2";
  EXPECT_EQ(quorvel::routing_candidates_from(none, many), (std::vector<std::string>{"m1", "m2"}));
}

}  // namespace
}  // namespace larkspan::proxy::model_routing
