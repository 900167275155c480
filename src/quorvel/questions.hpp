// The judge's three question kinds (yes/no "noul", score, choice), their JSON
// form in a decision request, and the exact validation of each answer against
// its question. Pure; used by the judge client and every caller that builds
// questions or reads answers.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/records.hpp"

namespace larkspan::quorvel {

enum class QuestionKind { YesNo, Score, Choice };
/// "noul", "score", "choice".
std::string_view kind_text(QuestionKind kind);

struct DecisionQuestion {
  std::string id;
  QuestionKind kind = QuestionKind::YesNo;
  std::string instructions;
  std::vector<std::string> levels;                           // score only
  std::vector<std::pair<std::string, std::string>> options;  // choice only: key, description
};

struct YesNoAnswer {
  double yes = 0;
};
struct ScoreAnswer {
  double score = 0;
  std::vector<double> probabilities;  // one per level
  double confidence = 0;
};
struct ChoiceAnswer {
  std::string choice;
  std::vector<std::pair<std::string, double>> probabilities;  // in the reply's order
  double confidence = 0;
};
using DecisionAnswer = std::variant<YesNoAnswer, ScoreAnswer, ChoiceAnswer>;

/// Question id to answer, in question order.
using DecisionAnswers = std::vector<std::pair<std::string, DecisionAnswer>>;

/// The token usage of one decision call.
struct DecisionUsage {
  std::optional<std::string> model;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
};

struct DecisionResult {
  DecisionAnswers answers;
  DecisionUsage usage;
};

DecisionQuestion noul_question(std::string id, std::string instructions);
DecisionQuestion score_question(std::string id, std::string instructions, std::vector<std::string> levels);
DecisionQuestion choice_question(std::string id, std::string instructions,
                                 std::vector<std::pair<std::string, std::string>> options);

/// Inserts each question's JSON form under its id, in order.
void write_question_json(const std::vector<DecisionQuestion>& questions, boost::json::object& target);

/// A JSON number between 0 and 1 inclusive.
std::optional<double> valid_probability(const boost::json::value* value);

/// The yes/no rule alone; failures are the bare texts (without " for {id}").
std::expected<double, std::string> parse_yes_no_answer(const boost::json::value& answer);
/// Validates the answer of one question inside the reply's "answers" object;
/// failures read "{text} for {id}".
std::expected<DecisionAnswer, std::string> parse_answer(const DecisionQuestion& question,
                                                        const boost::json::object& answers);

/// Question id to yes probability, yes/no answers only.
std::map<std::string, double> answers_to_probabilities(const DecisionAnswers& answers);
/// The answer of a question id, if any.
const DecisionAnswer* find_answer(const DecisionAnswers& answers, std::string_view id);

/// The verdict of a score answer with the caller's level labels; none for other kinds.
std::optional<Scored> score_to_scored(const DecisionAnswer& answer, const std::vector<std::string>& labels);

}  // namespace larkspan::quorvel
