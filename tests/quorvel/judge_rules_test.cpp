// Health rules, settings validation, records and the judge's pure helpers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/support/json_text.hpp"
#include "base/support/record.hpp"
#include "quorvel/assessment.hpp"
#include "quorvel/connection.hpp"
#include "quorvel/health.hpp"
#include "quorvel/judge_settings.hpp"
#include "quorvel/pins.hpp"
#include "quorvel/records.hpp"
#include "quorvel/selection.hpp"
#include "quorvel/self_check.hpp"
#include "quorvel/status.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::quorvel {
namespace {

namespace json = boost::json;

// Failures are counted in a row: those at 100 and 101 leave the judge unpaused, and the third, at
// 102, pauses it until 702, which is 600 after that last failure rather than after the first.
TEST(JudgeHealth, PauseSuccessAndKinds) {
  QuorvelHealth h;
  apply_failure(h, "a", 100);
  apply_failure(h, "b", 101);
  EXPECT_FALSE(h.paused_until);
  apply_failure(h, "c", 102);
  EXPECT_EQ(h.paused_until, 702);
  EXPECT_EQ(h.consecutive_failures, 3U);
  // One success undoes the whole failure state at once: the pause, the stored error and the count
  // all go, so a later failure starts again from one.
  apply_success(h, GatewayDialect::Native, {}, 200);
  EXPECT_FALSE(h.paused_until);
  EXPECT_FALSE(h.last_error);
  EXPECT_EQ(h.consecutive_failures, 0U);
  EXPECT_EQ(h.last_ok_at, 200);
  EXPECT_FALSE(h.supports_score);  // only yes/no asked: unknown stays unknown
  // The two flags say which answer forms this success proved. A false flag means the form was not
  // proved, not that it is unsupported, so supports_choice stays empty. EXPECT_FALSE on these
  // optionals tests for "no value"; a known false is checked with EXPECT_EQ, as below.
  apply_success(h, GatewayDialect::Native, {true, false}, 300);
  EXPECT_EQ(h.supports_score, true);
  EXPECT_FALSE(h.supports_choice);
  EXPECT_EQ(h.transport_learned_at, 200);  // same transport: the learned time stays
  // A change of transport drops what was learned on the old one. Chat sets both forms to a known
  // false, even though score was true a moment ago, and moves the learned time from 200 to 400.
  apply_success(h, GatewayDialect::Chat, {}, 400);
  EXPECT_EQ(h.supports_score, false);
  EXPECT_EQ(h.supports_choice, false);
  EXPECT_EQ(h.transport_learned_at, 400);
}

TEST(JudgeHealth, Freshness) {
  QuorvelHealth chat;
  chat.transport = GatewayDialect::Chat;
  EXPECT_FALSE(probe_is_fresh(chat, 0));  // chat without a learned time
  chat.transport_learned_at = 0;
  // What was learned holds for 86,400 seconds, end excluded: learned at 0, it is still fresh at
  // 86,399 and stale at 86,400.
  EXPECT_TRUE(probe_is_fresh(chat, 86'399));
  EXPECT_FALSE(probe_is_fresh(chat, 86'400));
  QuorvelHealth native;
  native.transport = GatewayDialect::Native;
  // A native record with no known gaps does not age, even without a learned time. Once a form is
  // marked as unsupported, the same 86,400 limit applies, so the gap gets probed again.
  EXPECT_TRUE(probe_is_fresh(native, 1'000'000));
  native.transport_learned_at = 0;
  native.supports_choice = false;
  EXPECT_FALSE(probe_is_fresh(native, 86'400));
  // With no transport learned there is nothing to reuse, so the record is not fresh even at time
  // 0.
  EXPECT_FALSE(probe_is_fresh(QuorvelHealth{}, 0));
}

// Health records are shared by the whole process, so the test empties them before and after
// itself; leftovers would change the counts here or in other tests. The part of the key before the
// bar decides which records the official reset removes.
TEST(JudgeHealth, ForgettingOfficialRecords) {
  forget_all_health();
  record_failure("official|https://a", "x");
  record_failure("relay|https://b", "y");
  forget_official_health();
  EXPECT_EQ(health_of("official|https://a").consecutive_failures, 0U);
  EXPECT_EQ(health_of("relay|https://b").consecutive_failures, 1U);
  forget_all_health();
}

TEST(JudgeSettings, BaseUrlRules) {
  struct Case {
    std::string_view input;
    std::string_view result;
  };
  // The second column holds either the normalised URL or the error code. Just one trailing /v1 is
  // removed, so /v1/v1 becomes /v1, while other paths such as /api stay. Plain http passes for the
  // loopback hosts and fails for gw.example. Ports end at 65535, and a larger one makes the URL
  // invalid even on an allowed host.
  const Case cases[] = {
      {"https://gw.example/v1/", "https://gw.example"},
      {"https://gw.example/api/", "https://gw.example/api"},
      {"https://gw.example/v1/v1", "https://gw.example/v1"},
      {"http://127.0.0.1:9/v1", "http://127.0.0.1:9"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://[::1]:7", "http://[::1]:7"},
      {"http://gw.example", "error_must_use_https"},
      {"https://user@gw.example", "error_no_credentials_query_fragment"},
      {"https://gw.example/?a=1", "error_no_credentials_query_fragment"},
      {"https://gw.example/#x", "error_no_credentials_query_fragment"},
      {"not a url", "error_invalid_base_url"},
      {"http://127.0.0.1:84314", "error_invalid_base_url"},
      {"https://gw.example:65536/v1", "error_invalid_base_url"},
      {"https://gw.example:65535/v1", "https://gw.example:65535"},
      {"", "https://api.quorvel.ai"},
  };
  for (const auto& c : cases) {
    auto got = validate_gateway_url(c.input);
    EXPECT_EQ(got ? *got : got.error(), c.result) << c.input;
  }
}

TEST(JudgeSettings, KeysModelsAndJudgeIds) {
  EXPECT_TRUE(is_valid_api_key("sk-abc_123"));
  for (std::string_view bad : {"a b", "a\tb", "a\u00a0b", "a\u3000b", "a\u200ab"}) {
    EXPECT_FALSE(is_valid_api_key(bad)) << bad;
  }
  // The length limit is inclusive: 512 characters pass and 513 fail.
  EXPECT_TRUE(is_valid_api_key(std::string(512, 'k')));
  EXPECT_FALSE(is_valid_api_key(std::string(513, 'k')));
  // A route prefix before the slash and letter case do not matter. The bare name as a prefix is
  // not enough, as quorvelx shows, and the auto name is refused although it has the right shape.
  EXPECT_TRUE(is_quorvel_model("gw/Quorvel-3"));
  EXPECT_TRUE(is_quorvel_model("quorvel-latest"));
  EXPECT_FALSE(is_quorvel_model("quorvel-auto"));
  EXPECT_FALSE(is_quorvel_model("quorvelx"));
}

// The settings store outlives a single test, so it is reset on both sides. The temporary home is a
// member, so it exists before SetUp runs and is removed only after TearDown, and both resets
// happen while it is in place.
class JudgeSettingsStore : public ::testing::Test {
 protected:
  void SetUp() override { settings::testing::reset_settings_store(); }
  void TearDown() override { settings::testing::reset_settings_store(); }
  larkspan::testing::TempHome home;
};

TEST_F(JudgeSettingsStore, SaveKeepsTheKeyAndChecksInOrder) {
  EXPECT_EQ(current_settings(), settings::QuorvelSettings{});
  EXPECT_EQ(validate_official_settings({}).error(), "error_enter_api_key");
  settings::QuorvelOfficialSettings input;
  input.api_key = " key-1234 ";
  input.model = "Quorvel-2.1";
  input.base_url = "http://127.0.0.1:1/v1/";
  // Despite its name, this call also saves: the values read back next come from the store, with
  // the key trimmed and the URL normalised.
  ASSERT_TRUE(validate_official_settings(input));
  auto saved = official_settings();
  EXPECT_EQ(saved.api_key, "key-1234");
  EXPECT_EQ(saved.base_url, "http://127.0.0.1:1");
  // Saving again without a key keeps the saved key.
  input.api_key.reset();
  input.base_url = "https://gw.example";
  input.model = "bad model";
  EXPECT_EQ(validate_official_settings(input).error(), "error_invalid_model_id");
  // An absent model is treated differently from an absent key: it goes back to the default instead
  // of keeping the saved Quorvel-2.1.
  input.model.reset();
  ASSERT_TRUE(validate_official_settings(input));
  saved = official_settings();
  EXPECT_EQ(saved.api_key, "key-1234");
  EXPECT_EQ(saved.model, "quorvel-latest");
  auto own = own_key_connection();
  ASSERT_TRUE(own);
  // The health key joins the source and the normalised URL with a bar. forget_official_health
  // relies on this prefix, so the two must change together.
  EXPECT_EQ(health_key(*own), "official|https://gw.example");
  // The key never appears in the status, only its hint.
  const auto status = json_text::compact(record::to_value(status_snapshot(std::nullopt, false)));
  EXPECT_EQ(status.find("key-1234"), std::string::npos);
  EXPECT_NE(status.find("\"keyHint\":\"\u20261234\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"available\":false"), std::string::npos);
  ASSERT_TRUE(clear_official_settings());
  EXPECT_FALSE(own_key_connection());
}

TEST(JudgeRecords, ReadAndWriteForms) {
  auto selection = record::from_text<ModelSelection>(R"({"model":"m","reason":"r"})");
  ASSERT_TRUE(selection);
  // Absent optional fields are written as null, not left out, and the field order is fixed because
  // the text is compared exactly.
  EXPECT_EQ(record::to_compact(*selection), R"({"model":"m","probability":null,"reason":"r","effort":null})");
  EXPECT_FALSE(record::from_text<ModelSelection>(R"({"model":"m"})"));
  auto assessment =
      record::from_text<TaskAssessment>(R"({"trivial":0.1,"hard":0.2,"risky":0.3,"frontier":0.4})");
  ASSERT_TRUE(assessment);
  EXPECT_FALSE(assessment->difficulty);
  EXPECT_FALSE(record::from_text<TaskAssessment>(R"({"trivial":0.1,"hard":0.2,"risky":0.3})"));
  // A level must be a whole number of zero or more; -1 and 1.5 each fail the entire record.
  EXPECT_FALSE(
      record::from_text<Scored>(R"({"level":-1,"label":"a","score":1,"confidence":1,"probabilities":[]})"));
  EXPECT_FALSE(
      record::from_text<Scored>(R"({"level":1.5,"label":"a","score":1,"confidence":1,"probabilities":[]})"));
  // Mode names are matched with case, so "On" is refused. Switches missing from the text, by
  // contrast, take their defaults.
  EXPECT_FALSE(record::from_text<settings::QuorvelSettings>(R"({"delegationRouting":"On"})"));
  auto switches = record::from_text<settings::QuorvelSettings>(R"({"routingEnabled":false})");
  ASSERT_TRUE(switches);
  EXPECT_FALSE(switches->routing_enabled);
  EXPECT_TRUE(switches->mcp_enabled);
  EXPECT_EQ(switches->delegation_routing, settings::QuorvelMode::Shadow);
}

TEST(JudgeRecords, WorkspaceDecisionService) {
  const std::string channel =
      R"({"id":"c","name":"n","baseUrl":"https://a.example/v1","apiKey":"k","model":"m","apiFormat":"x","active":true,"primary":true})";
  // An active primary channel with a key does not count as a decision service; only the
  // decisionServices list is searched.
  EXPECT_FALSE(workspace_service_of(R"({"channels":[)" + channel + "]}"));
  auto blank =
      R"({"id":"d","name":"n","baseUrl":"https://b.example","apiKey":"  ","model":"","apiFormat":"x","active":true,"primary":false})";
  auto second =
      R"({"id":"e","name":"n","baseUrl":"https://c.example/v1/","apiKey":"wk","model":"","apiFormat":"x","active":true,"primary":false})";
  // The first service is active but its key is just spaces, so it is passed over and the second is
  // used. The leading std::string is needed because two plain literals cannot be joined with +.
  auto service = workspace_service_of(std::string(R"({"channels":[],"decisionServices":[)") + blank + "," +
                                      second + "]}");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->base_url, "https://c.example");
  EXPECT_EQ(service->api_key, "wk");
  EXPECT_EQ(service->model, "quorvel-latest");
  // A service lacking a key makes the whole list unreadable.
  EXPECT_FALSE(workspace_service_of(R"({"channels":[],"decisionServices":[{"id":"x"}]})"));
}

TEST(JudgeRecords, PinsForm) {
  // A pin is an array read by position: a number, a text, then the selection. An object or a
  // shorter array is refused, and writing gives back the same text.
  auto pins =
      parse_execution_pins(R"({"k":[5,"t",{"model":"m","probability":0.9,"reason":"r","effort":null}]})");
  ASSERT_TRUE(pins);
  ASSERT_EQ(pins->size(), 1U);
  EXPECT_EQ((*pins)[0].second.pin.selection.probability, 0.9);
  EXPECT_EQ(write_execution_pins(*pins),
            R"({"k":[5,"t",{"model":"m","probability":0.9,"reason":"r","effort":null}]})");
  EXPECT_FALSE(parse_execution_pins(R"({"k":{"model":"x"}})"));
  EXPECT_FALSE(parse_execution_pins(R"({"k":[5,"t"]})"));
}

TEST(JudgeSelection, ProbabilityPicksAndFamilies) {
  const std::vector<std::string> two = {"a", "b"}, three = {"a", "b", "c"}, four = {"a", "b", "c", "d"},
                                 five = {"a", "b", "c", "d", "e"};
  // Higher probabilities pick earlier models, and the limits are inclusive: 0.85 still gives the
  // first of two, 0.84 the second. The cut points depend on the list length, so 0.7 gives the
  // second of four but the third of five.
  EXPECT_EQ(model_for_probability(two, 0.85), "a");
  EXPECT_EQ(model_for_probability(two, 0.84), "b");
  EXPECT_EQ(model_for_probability(three, 0.6), "b");
  EXPECT_EQ(model_for_probability(three, 0.59), "c");
  EXPECT_EQ(model_for_probability(four, 0.7), "b");
  EXPECT_EQ(model_for_probability(five, 0.7), "c");
  // The family drops the route prefix, the bracketed suffix and the variant name, and is lower
  // case. Kimi-K3 keeps its last part, so the final segment is not always cut.
  EXPECT_EQ(model_family("gw/GPT-5.6-SOL[1m]"), "gpt-5.6");
  EXPECT_TRUE(same_model_family("gpt-5.6-luna", "gpt-5.6-sol"));
  EXPECT_FALSE(same_model_family("gpt-5.6-luna", "gpt-6-astra"));
  EXPECT_EQ(model_family("Kimi-K3"), "kimi-k3");
  settings::AutoDelegationSettings roles;
  roles.explorer = " gpt-5.6-luna ";
  roles.worker = "planner";
  // Names are trimmed, and a role set to the same model as the planner gets no target.
  auto targets = delegation_targets(roles, "planner");
  EXPECT_EQ(targets.explorer, "gpt-5.6-luna");
  EXPECT_FALSE(targets.worker);
}

TEST(JudgeAssessment, FormsOfTheAnswers) {
  DecisionAnswers yes_no = {{"trivial", YesNoAnswer{0.9}},
                            {"hard", YesNoAnswer{0.1}},
                            {"risky", YesNoAnswer{0.2}},
                            {"frontier", YesNoAnswer{0.3}}};
  auto a = assessment_of(yes_no, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(record::to_compact(*a),
            R"({"trivial":0.9,"hard":0.1,"risky":0.2,"frontier":0.3,"difficulty":null,"harm":null})");
  // With scored answers the probabilities are derived from the levels: trivial is the first
  // difficulty level, 0.1, hard is the sum of the last two, 0.3 + 0.4 = 0.7, and risky is the top
  // harm level, 0.7. The sum is why these checks use EXPECT_DOUBLE_EQ.
  DecisionAnswers levels = {{"difficulty", ScoreAnswer{3, {0.1, 0.2, 0.3, 0.4}, 0.8}},
                            {"harm", ScoreAnswer{2, {0.1, 0.2, 0.7}, 0.9}}};
  auto b = assessment_of(levels, true);
  ASSERT_TRUE(b);
  EXPECT_DOUBLE_EQ(b->trivial, 0.1);
  EXPECT_DOUBLE_EQ(b->hard, 0.7);
  EXPECT_EQ(b->difficulty->label, "research");
  EXPECT_DOUBLE_EQ(b->risky, 0.7);
  EXPECT_EQ(b->harm->label, "high");
  // Difficulty is looked up before harm, so the error names harm only once difficulty is present.
  // The tied 0.4 values also pin down which label wins.
  DecisionAnswers tie = {{"difficulty", ScoreAnswer{1, {0.4, 0.4, 0.1, 0.1}, 0.8}}};
  EXPECT_EQ(assessment_of(tie, true).error(), "Quorvel returned no answer for harm");
  tie.emplace_back("harm", ScoreAnswer{0, {1, 0, 0}, 1});
  EXPECT_EQ(assessment_of(tie, true)->difficulty->label, "routine");
  EXPECT_EQ(assessment_of({}, true).error(), "Quorvel returned no answer for difficulty");
  EXPECT_EQ(task_questions(true).size(), 3U);
  EXPECT_EQ(task_questions(false).size(), 4U);
}

TEST(JudgeSelfCheck, VerdictsAndFailures) {
  auto verdict = [](double english, double japanese, double number) {
    return proxy::model_routing::judge_reliability_verdict(
               {{"english", english}, {"japanese", japanese}, {"number", number}})
        .first;
  };
  // A reliable judge must score high on english and number and low on japanese. Raising japanese
  // to 0.6 or dropping english to exactly 0.5 is enough to fail.
  EXPECT_EQ(verdict(0.9, 0.2, 0.8), "reliable");
  EXPECT_EQ(verdict(0.9, 0.6, 0.8), "unreliable");
  EXPECT_EQ(verdict(0.5, 0.2, 0.8), "unreliable");
  // Missing answers give "error" rather than "unreliable", so an incomplete check is not mistaken
  // for a bad judge.
  EXPECT_EQ(proxy::model_routing::judge_reliability_verdict({{"english", 0.9}}).first, "error");
  // The message text selects the outcome: this one means nothing is configured, so the check is
  // skipped and no error is reported. Other messages become a warning that carries the text, cut
  // to 300 characters.
  auto [skipped, none] = self_check_failure("No Velltrix key is saved");
  EXPECT_EQ(skipped, ScanCheckStatus::Skipped);
  EXPECT_EQ(record::to_compact(none),
            R"({"verdict":"not_configured","backend":null,"backendKey":null,"answers":[],"error":null})");
  auto [warn, failed] = self_check_failure(std::string(400, 'x'));
  EXPECT_EQ(warn, ScanCheckStatus::Warn);
  EXPECT_EQ(failed.error->size(), 300U);
}

}  // namespace
}  // namespace larkspan::quorvel
