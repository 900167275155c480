// The one system text of an Anthropic Messages request, gathered from the
// Responses `instructions` and the input items with the role "developer" or
// "system". Called by the request conversion; pure, never fails.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace larkspan::proxy::anthropic {

/// The trimmed pieces joined by blank lines; none when there is no piece.
std::optional<std::string> system_text(const boost::json::value* instructions,
                                       const boost::json::value* input);

}  // namespace larkspan::proxy::anthropic
