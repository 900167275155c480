#include "quorvel/questions.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>
#include <compare>

namespace larkspan::quorvel {

namespace json = boost::json;

namespace {

std::optional<double> number_of(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

std::optional<std::string_view> type_of(const json::object& answer) {
  const auto* t = answer.if_contains("type");
  if (t && t->is_string()) return std::string_view(t->get_string());
  return std::nullopt;
}

double confidence_of(const json::object& answer) {
  return valid_probability(answer.if_contains("confidence")).value_or(0.0);
}

constexpr std::string_view kUnexpectedType = "Quorvel returned an unexpected answer type";

}  // namespace

std::string_view kind_text(QuestionKind kind) {
  switch (kind) {
    case QuestionKind::YesNo:
      return "noul";
    case QuestionKind::Score:
      return "score";
    case QuestionKind::Choice:
      return "choice";
  }
  return "noul";
}

DecisionQuestion noul_question(std::string id, std::string instructions) {
  return DecisionQuestion{std::move(id), QuestionKind::YesNo, std::move(instructions), {}, {}};
}

DecisionQuestion score_question(std::string id, std::string instructions, std::vector<std::string> levels) {
  return DecisionQuestion{std::move(id), QuestionKind::Score, std::move(instructions), std::move(levels), {}};
}

DecisionQuestion choice_question(std::string id, std::string instructions,
                                 std::vector<std::pair<std::string, std::string>> options) {
  return DecisionQuestion{
      std::move(id), QuestionKind::Choice, std::move(instructions), {}, std::move(options)};
}

void write_question_json(const std::vector<DecisionQuestion>& questions, json::object& target) {
  for (const auto& q : questions) {
    json::object o;
    o["type"] = kind_text(q.kind);
    o["instructions"] = q.instructions;
    if (q.kind == QuestionKind::Score) {
      json::array levels;
      for (const auto& l : q.levels) levels.emplace_back(l);
      o["criteria"] = std::move(levels);
    } else if (q.kind == QuestionKind::Choice) {
      json::object options;
      for (const auto& [key, description] : q.options) options[key] = description;
      o["criteria"] = std::move(options);
    }
    target[q.id] = std::move(o);
  }
}

std::optional<double> valid_probability(const json::value* value) {
  if (!value) return std::nullopt;
  auto n = number_of(*value);
  if (!n || !std::isfinite(*n) || *n < 0.0 || *n > 1.0) return std::nullopt;
  return *n;
}

std::expected<double, std::string> parse_yes_no_answer(const json::value& answer) {
  const auto* o = answer.if_object();
  if (!o || type_of(*o) != "noul") return std::unexpected(std::string(kUnexpectedType));
  auto p = valid_probability(o->if_contains("noul"));
  if (!p) return std::unexpected(std::string("Quorvel returned an invalid probability"));
  return *p;
}

std::expected<DecisionAnswer, std::string> parse_answer(const DecisionQuestion& question,
                                                        const json::object& answers) {
  const auto* found = answers.if_contains(question.id);
  if (!found) return std::unexpected(fmt::format("Quorvel returned no answer for {}", question.id));
  auto failed = [&](std::string_view text) {
    return std::unexpected(fmt::format("{} for {}", text, question.id));
  };
  static const json::object kEmpty;
  const json::object& answer = found->is_object() ? found->get_object() : kEmpty;
  switch (question.kind) {
    case QuestionKind::YesNo: {
      auto p = parse_yes_no_answer(*found);
      if (!p) return failed(p.error());
      return YesNoAnswer{*p};
    }
    case QuestionKind::Score: {
      if (type_of(answer) != "score") return failed(kUnexpectedType);
      const double top = question.levels.empty() ? 0.0 : static_cast<double>(question.levels.size() - 1);
      const auto* s = answer.if_contains("score");
      auto score = s ? number_of(*s) : std::nullopt;
      if (!score || !std::isfinite(*score) || *score < 0.0 || *score > top)
        return failed("Quorvel returned an invalid score");
      const auto* probs = answer.if_contains("probabilities");
      if (!probs || !probs->is_object()) return failed("Quorvel returned a score without probabilities");
      ScoreAnswer out;
      out.score = *score;
      double sum = 0;
      for (std::size_t i = 0; i < question.levels.size(); ++i) {
        auto p = valid_probability(probs->get_object().if_contains(std::to_string(i)));
        if (!p) return failed("Quorvel returned a score with missing probabilities");
        out.probabilities.push_back(*p);
        sum += *p;
      }
      if (question.levels.empty() || std::fabs(sum - 1.0) > 0.03) {
        return failed("Quorvel returned a score with probabilities that do not sum to 1");
      }
      out.confidence = confidence_of(answer);
      return out;
    }
    case QuestionKind::Choice: {
      if (type_of(answer) != "choice") return failed(kUnexpectedType);
      const auto* c = answer.if_contains("choice");
      bool known = false;
      if (c && c->is_string()) {
        for (const auto& [key, description] : question.options) known = known || key == c->get_string();
      }
      if (!known) return failed("Quorvel returned an invalid choice");
      ChoiceAnswer out;
      out.choice = std::string(c->get_string());
      if (const auto* probs = answer.if_contains("probabilities"); probs && probs->is_object()) {
        for (const auto& member : probs->get_object()) {
          if (auto p = valid_probability(&member.value()))
            out.probabilities.emplace_back(std::string(member.key()), *p);
        }
      }
      out.confidence = confidence_of(answer);
      return out;
    }
  }
  return failed(kUnexpectedType);
}

std::map<std::string, double> answers_to_probabilities(const DecisionAnswers& answers) {
  std::map<std::string, double> out;
  for (const auto& [id, answer] : answers) {
    if (const auto* yes = std::get_if<YesNoAnswer>(&answer)) out[id] = yes->yes;
  }
  return out;
}

const DecisionAnswer* find_answer(const DecisionAnswers& answers, std::string_view id) {
  for (const auto& [key, answer] : answers) {
    if (key == id) return &answer;
  }
  return nullptr;
}

std::optional<Scored> score_to_scored(const DecisionAnswer& answer, const std::vector<std::string>& labels) {
  const auto* score = std::get_if<ScoreAnswer>(&answer);
  if (!score) return std::nullopt;
  std::size_t level = 0;
  for (std::size_t i = 1; i < score->probabilities.size(); ++i) {
    // Total order of doubles; among equal highest values the later one wins.
    if (std::strong_order(score->probabilities[i], score->probabilities[level]) >= 0) level = i;
  }
  Scored out;
  out.level = level;
  out.label = level < labels.size() ? labels[level] : std::string();
  out.score = score->score;
  out.confidence = score->confidence;
  out.probabilities = score->probabilities;
  return out;
}

}  // namespace larkspan::quorvel
