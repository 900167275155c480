// Small helpers of the Anthropic conversion tests: JSON from text, compact text.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "base/support/json_text.hpp"

namespace larkspan::testing_anthropic {

inline boost::json::value J(std::string_view text) { return boost::json::parse(text); }
inline std::string C(const boost::json::value& value) { return json_text::compact(value); }

}  // namespace larkspan::testing_anthropic
