// Task routing by the judge's verdict: the facts of a sub-agent turn, its
// execution-model candidates ordered by price, the verdict drawn from the
// judge's task assessment, the decision log in the database's key/value
// settings and the rewrite of the request body. Called by the judge feature's
// routing step; the judge call itself is the caller's. Never calls the judge and
// never touches the network.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "database/database.hpp"
#include "proxy/model_routing/auto_delegation.hpp"
#include "proxy/usage/decimal.hpp"

namespace larkspan::proxy::task_routing {

/// Settings-table key of the decision log.
inline constexpr std::string_view kDecisionLogKey = "quorvel_task_routing_log";
inline constexpr std::size_t kDecisionLogLimit = 200;
/// Characters of task text in the judge state and in a log entry's brief.
inline constexpr std::size_t kJudgeBriefChars = 8000;
inline constexpr std::size_t kDecisionBriefChars = 200;

/// The sub-agent roles are auto delegation's.
using TaskRole = delegation::DelegationRoleKind;
using delegation::role_name;

/// One score answer of the judge, as a verdict.
struct Scored {
  std::uint64_t level = 0;
  std::string label;
  double score = 0;
  double confidence = 0;
  std::vector<double> probabilities;

  friend bool operator==(const Scored&, const Scored&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = Scored;
    return define("Scored", field("level", &S::level), field("label", &S::label), field("score", &S::score),
                  field("confidence", &S::confidence), field("probabilities", &S::probabilities));
  }
};

/// The judge's assessment of a task.
struct TaskAssessment {
  double trivial = 0;
  double hard = 0;
  double risky = 0;
  double frontier = 0;
  std::optional<Scored> difficulty;
  std::optional<Scored> harm;

  friend bool operator==(const TaskAssessment&, const TaskAssessment&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = TaskAssessment;
    return define("TaskAssessment", field("trivial", &S::trivial), field("hard", &S::hard),
                  field("risky", &S::risky), field("frontier", &S::frontier),
                  field("difficulty", &S::difficulty).write_null(), field("harm", &S::harm).write_null());
  }
};

/// The facts of one request.
struct TaskRouteRequest {
  std::string model;  // trimmed, never empty
  std::optional<std::string> effort;
  bool has_tools = false;
  TaskRole role = TaskRole::Worker;
};

struct TaskCandidate {
  std::string model;
  std::vector<std::string> efforts;
  usage::Decimal input_price;
};

struct TaskRoute {
  std::optional<double> confidence;
  std::string model;
  std::string reason;
  std::optional<std::string> effort;
};

enum class EffortTier { Lowest, Middle, Highest };

/// One entry of the decision log.
struct TaskDecision {
  std::int64_t at = 0;
  std::string role;
  std::string brief;
  std::optional<TaskAssessment> assessment;
  std::string from_model;
  std::optional<std::string> from_effort;
  std::string to_model;
  std::optional<std::string> to_effort;
  std::optional<std::string> from_price;
  std::optional<std::string> to_price;
  bool applied = false;
  std::string reason;
  std::optional<std::string> difficulty;
  std::optional<std::string> harm;
  std::optional<double> confidence;

  friend bool operator==(const TaskDecision&, const TaskDecision&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = TaskDecision;
    return define("TaskDecision", field("at", &S::at), field("role", &S::role), field("brief", &S::brief),
                  field("assessment", &S::assessment).write_null(), field("fromModel", &S::from_model),
                  field("fromEffort", &S::from_effort).write_null(), field("toModel", &S::to_model),
                  field("toEffort", &S::to_effort).write_null(),
                  field("fromPrice", &S::from_price).write_null(),
                  field("toPrice", &S::to_price).write_null(), field("applied", &S::applied),
                  field("reason", &S::reason), field("difficulty", &S::difficulty).write_null(),
                  field("harm", &S::harm).write_null(), field("confidence", &S::confidence).write_null());
  }
};

/// "none" 0 ... "max" 6 (exact names); anything else 7.
std::size_t effort_rank(std::string_view effort);

/// The facts of a body: none when "model" is not a non-blank string.
std::optional<TaskRouteRequest> request_facts(const boost::json::value& body, TaskRole role);

/// What building the candidates asks of the rest of the program.
struct CandidateSources {
  /// Model id and reasoning levels of the delegation model list.
  std::vector<std::pair<std::string, std::vector<std::string>>> delegation_models;
  /// The connection's routing candidates, in preference order.
  std::vector<std::string> routing_candidates;
  /// Whether a model's tools match the request model's.
  std::function<bool(std::string_view request_model, std::string_view model)> tools_compatible;
  /// The input price per million tokens, none when unknown.
  std::function<std::optional<usage::Decimal>(std::string_view model)> input_price;
};

/// The candidates of a request, cheapest first (equal prices keep preference order).
std::vector<TaskCandidate> build_candidates(const CandidateSources& sources, std::string_view request_model);

/// {"role", "brief" (first 8000 characters), "has_tools", "brief_chars"}.
boost::json::value judge_state(const TaskRouteRequest& request, std::string_view task_text);

/// The verdict over at least two candidates.
TaskRoute decide_task_route(const TaskRouteRequest& request, const std::vector<TaskCandidate>& candidates,
                            const TaskAssessment& assessment);
TaskRoute keep_configured(const TaskRouteRequest& request, std::optional<double> confidence,
                          std::string reason);
TaskRoute route_to_candidate(const TaskRouteRequest& request, const TaskCandidate& candidate,
                             std::optional<double> confidence, std::string reason, EffortTier tier);

/// The first 200 characters and "…" when the text was longer.
std::string decision_brief(std::string_view task_text);
/// The input price of the first candidate of that model (ASCII case ignored), without trailing zeros.
std::optional<std::string> candidate_price_text(const std::vector<TaskCandidate>& candidates,
                                                std::string_view model);

/// Inserts the decision at the front of the stored log (at most 200 kept); a
/// failed store is logged. Serialised by one process-wide lock.
void record_decision(database::Database& db, const TaskDecision& decision);
/// The stored log, newest first. An entry that does not read is skipped; a value
/// that is not an array, a missing value or a database error give an empty list.
std::vector<TaskDecision> read_decision_log(database::Database& db);
/// The same over a stored text (pure).
std::vector<TaskDecision> parse_decision_log(std::string_view text);

/// Sets "model"; replaces "reasoning"."effort" only where the body already has it.
void apply_route(boost::json::value& body, const TaskRoute& route);

}  // namespace larkspan::proxy::task_routing
