/*
 * Checks how a sub-agent task is routed to a cheaper or stronger model, from the candidate list to
 * the log entry. Candidates are collected and sorted by price, an assessment of the task picks one
 * of them or keeps the requested model, and an effort is chosen from those the candidate supports.
 * The route is then written into the request body. The log tests cover how briefs are shortened
 * and how stored entries are read back. The assessments are built by hand, so the verdicts depend
 * only on the numbers in the tables.
 */
#include "proxy/model_routing/task_routing.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/support/record.hpp"

namespace larkspan::proxy::task_routing {
namespace {

namespace json = boost::json;

// The price text must parse, since the result is dereferenced unchecked. The default gives all
// candidates the same price, so in the verdict tests "cheap", "mid" and "dear" are told apart by
// their place in the list alone.
TaskCandidate candidate(std::string model, std::vector<std::string> efforts = {}, std::string price = "1") {
  return TaskCandidate{std::move(model), std::move(efforts), *usage::Decimal::parse(price)};
}

// "req-model" is in none of the verdict tables' candidate lists, so a route that keeps the
// configured model can be recognised by its name.
TaskRouteRequest facts(std::optional<std::string> effort = std::nullopt) {
  return TaskRouteRequest{"req-model", std::move(effort), false, TaskRole::Worker};
}

Scored scored(std::vector<double> p, double confidence) { return Scored{0, "", 0, confidence, std::move(p)}; }

// Fills the graded form of an assessment: probabilities for each level of difficulty and harm,
// with a confidence for each. The yes/no answers keep their defaults.
TaskAssessment levels(std::vector<double> d, std::vector<double> h, double dc, double hc, double frontier) {
  TaskAssessment a;
  a.difficulty = scored(std::move(d), dc);
  a.harm = scored(std::move(h), hc);
  a.frontier = frontier;
  return a;
}

// The other form: four plain probabilities, with no difficulty or harm, so the verdict has to rest
// on these alone.
TaskAssessment yes_no(double t, double hard, double r, double f) {
  return TaskAssessment{t, hard, r, f, {}, {}};
}

TEST(TaskRoutingVerdict, CaseTable) {
  const std::vector<TaskCandidate> two = {candidate("cheap"), candidate("dear")};
  const std::vector<TaskCandidate> three = {candidate("cheap"), candidate("mid"), candidate("dear")};
  struct Case {
    const std::vector<TaskCandidate>* candidates;
    TaskAssessment assessment;
    std::string_view reason;
    std::string_view model;
    std::optional<double> confidence;
  };
  // The same answers (0.6, 0.1, 0.1, 0.2) keep the request's model when there are two candidates
  // but go to "mid" when there are three. In the fourth row the two upper difficulty levels add up
  // to 0.3 + 0.3 = 0.6, which is the confidence reported in place of the 0.1 passed in. A graded
  // confidence of 0.49 is too low to move the task.
  const Case cases[] = {
      {&two, levels({0.5, 0.4, 0.1, 0}, {0.9, 0.1, 0}, 0.9, 0.9, 0.1), "task_routine", "cheap", 0.9},
      {&two, yes_no(0.6, 0.1, 0.1, 0.2), "task_kept_configured", "req-model", 0.1},
      {&three, yes_no(0.6, 0.1, 0.1, 0.2), "task_routine", "mid", 0.6},
      {&two, levels({0.2, 0.2, 0.3, 0.3}, {0.9, 0.1, 0}, 0.1, 0.1, 0), "task_hard_or_risky", "dear", 0.6},
      {&two, levels({0.5, 0.5, 0, 0}, {0.9, 0.1, 0}, 0.49, 0.49, 0), "task_low_confidence", "req-model",
       0.49},
      {&three, levels({0.8, 0.1, 0.1, 0}, {0.75, 0.2, 0.05}, 0.9, 0.9, 0.5), "task_routine", "mid", 0.9},
      {&two, yes_no(0.3, 0.6, 0.1, 0.1), "task_hard_or_risky", "dear", 0.3},
      {&two, yes_no(0.8, 0.1, 0.1, 0.1), "task_trivial", "cheap", 0.8},
  };
  for (const auto& c : cases) {
    auto route = decide_task_route(facts(), *c.candidates, c.assessment);
    EXPECT_EQ(route.reason, c.reason) << c.reason;
    EXPECT_EQ(route.model, c.model) << c.reason;
    // Stops the test before an empty confidence is dereferenced on the next line.
    ASSERT_TRUE(route.confidence) << c.reason;
    EXPECT_NEAR(*route.confidence, *c.confidence, 1e-9) << c.reason;
  }
}

// The supported efforts are ranked first, so their order in the list and repeats do not matter.
// The request's effort is an upper limit: Highest on low, medium and high gives "medium" when
// medium was asked for.
TEST(TaskRoutingVerdict, EffortTiers) {
  const auto mixed = candidate("m", {"high", "low", "medium", "low"});
  EXPECT_EQ(route_to_candidate(facts("medium"), mixed, 1, "r", EffortTier::Lowest).effort, "low");
  EXPECT_EQ(route_to_candidate(facts("medium"), mixed, 1, "r", EffortTier::Middle).effort, "medium");
  EXPECT_EQ(route_to_candidate(facts("medium"), mixed, 1, "r", EffortTier::Highest).effort, "medium");
  // With two efforts Middle takes the upper one. A request below all of them ("none") gets the
  // lowest, and one above all of them ("ultra") gets the highest.
  const auto pair = candidate("m", {"low", "high"});
  EXPECT_EQ(route_to_candidate(facts(), pair, 1, "r", EffortTier::Middle).effort, "high");
  EXPECT_EQ(route_to_candidate(facts("none"), pair, 1, "r", EffortTier::Highest).effort, "low");
  EXPECT_EQ(route_to_candidate(facts("ultra"), pair, 1, "r", EffortTier::Highest).effort, "high");
  // Neither "Medium" nor "turbo" is a known effort, as case counts, so there is nothing to choose
  // from and the request's own effort stays.
  EXPECT_EQ(
      route_to_candidate(facts("xhigh"), candidate("m", {"Medium", "turbo"}), 1, "r", EffortTier::Lowest)
          .effort,
      "xhigh");
}

// Of the five names, "a" merges into "A", "c" fails the tool check and "no-price" has no price.
// The requested model is added, which leaves A and req at 1 and b at 2.50. The efforts listed
// under "B" reach "b" because names match without regard to case, and the price text drops the
// trailing zero.
TEST(TaskRoutingCandidates, PriceOrderAndMerging) {
  CandidateSources sources;
  sources.routing_candidates = {"b", "A", "a", "c", "no-price"};
  sources.delegation_models = {{"B", {"low", "high"}}};
  sources.tools_compatible = [](std::string_view, std::string_view m) { return m != "c"; };
  sources.input_price = [](std::string_view m) -> std::optional<usage::Decimal> {
    if (m == "no-price") return std::nullopt;
    return *usage::Decimal::parse(m == "b" ? "2.50" : "1");
  };
  auto list = build_candidates(sources, "req");
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0].model, "A");  // equal prices keep preference order; "a" merges into "A"
  EXPECT_EQ(list[1].model, "req");
  EXPECT_EQ(list[2].model, "b");
  EXPECT_EQ(list[2].efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(candidate_price_text(list, "B"), "2.5");
  EXPECT_EQ(candidate_price_text(list, "zzz"), std::nullopt);
}

TEST(TaskRoutingLog, BriefsStateAndApplying) {
  // A text of exactly 200 characters is kept whole. A longer one is cut to 200 and an ellipsis is
  // added, so the result is longer than the limit by that one character.
  EXPECT_EQ(decision_brief(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(decision_brief(std::string(250, 'x')), std::string(200, 'x').append("\u2026"));
  // The judge gets a longer brief than the log does, but also a limited one: 9000 characters are
  // cut to 8000.
  auto state = judge_state(facts(), std::string(9000, 'y'));
  EXPECT_EQ(state.at("brief_chars"), 8000);
  EXPECT_EQ(state.as_object().begin()->key(), "role");
  // The effort is replaced only where the body already has one. Here "reasoning" holds just a
  // summary, so the model changes and no effort is added.
  json::value body = json::parse(R"({"model":"a","reasoning":{"summary":"auto"}})");
  apply_route(body, TaskRoute{0.5, "b", "r", "high"});
  EXPECT_EQ(json::serialize(body), R"({"model":"b","reasoning":{"summary":"auto"}})");
  body = json::parse(R"({"model":"a","reasoning":{"effort":"low"}})");
  apply_route(body, TaskRoute{0.5, "b", "r", "high"});
  EXPECT_EQ(json::serialize(body), R"({"model":"b","reasoning":{"effort":"high"}})");
  // The model is trimmed, and an effort that is not text counts as absent instead of failing the
  // request. A model of spaces only gives no facts at all.
  auto facts_of = request_facts(json::parse(R"({"model":"  m  ","reasoning":{"effort":3},"tools":[1]})"),
                                TaskRole::Writer);
  ASSERT_TRUE(facts_of);
  EXPECT_EQ(facts_of->model, "m");
  EXPECT_FALSE(facts_of->effort);
  EXPECT_TRUE(facts_of->has_tools);
  EXPECT_FALSE(request_facts(json::parse(R"({"model":" "})"), TaskRole::Worker));
}

// The first entry lacks "applied" and is dropped by itself, while its good neighbour is kept. Text
// that is not JSON, or not an array, gives an empty log, not an error.
TEST(TaskRoutingLog, ReadingSkipsEntriesThatDoNotRead) {
  const std::string good =
      R"({"at":1,"role":"worker","brief":"b","fromModel":"a","toModel":"b","applied":true,"reason":"r"})";
  const std::string bad =
      R"({"at":2,"role":"worker","brief":"b","fromModel":"a","toModel":"b","reason":"r"})";
  auto log = parse_decision_log("[" + bad + "," + good + "]");
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].at, 1);
  EXPECT_TRUE(parse_decision_log(R"({"a":1})").empty());
  EXPECT_TRUE(parse_decision_log("not json").empty());
  // Optional fields missing from the stored text are written back as null, so the output has more
  // keys than the input.
  EXPECT_EQ(
      record::to_compact(log[0]),
      R"({"at":1,"role":"worker","brief":"b","assessment":null,"fromModel":"a","fromEffort":null,"toModel":"b",)"
      R"("toEffort":null,"fromPrice":null,"toPrice":null,"applied":true,"reason":"r","difficulty":null,"harm":null,"confidence":null})");
}

}  // namespace
}  // namespace larkspan::proxy::task_routing
