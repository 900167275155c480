// The check of appended catalogue entries against Codex's model-info schema
// (a built-in copy), so that a broken entry never reaches Codex. Pure; called
// by the catalogue append step.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <vector>

namespace larkspan::proxy::model_routing {

/// Every error as "<path>: <message>" in discovery order ("#" for the top).
std::vector<std::string> model_info_errors(const std::vector<boost::json::value>& entries);
/// The summary of the errors: deepest paths first, repeats dropped, at most three, joined by "; ".
std::string summarize_model_info_errors(const std::vector<std::string>& errors);
/// The errors' summary list (empty when every entry passes).
std::vector<std::string> check_model_info(const std::vector<boost::json::value>& entries);

}  // namespace larkspan::proxy::model_routing
