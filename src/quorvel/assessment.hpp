// The judge's assessment of a task before task routing moves it: four yes/no
// questions, or two score questions with described levels plus the frontier
// question, asked in one decision request and turned into a `TaskAssessment`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "quorvel/client.hpp"
#include "quorvel/questions.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::quorvel {

/// The questions of the chosen form, in order.
std::vector<DecisionQuestion> task_questions(bool in_levels);
/// The assessment of a reply's answers (pure); level form failures name the missing answer.
std::expected<TaskAssessment, std::string> assessment_of(const DecisionAnswers& answers, bool in_levels);

boost::asio::awaitable<std::expected<TaskAssessment, std::string>> assess_task(
    std::shared_ptr<database::Database> db, app_config::Provider provider, boost::json::value state,
    RequestMetadata metadata, bool in_levels);

}  // namespace larkspan::quorvel
