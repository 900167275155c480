// Appending JSON text to a buffer that already holds other text (event frames,
// larger documents): the compact form of a value, written by json_text.
#pragma once

#include <boost/json/value.hpp>
#include <string>

namespace larkspan::json_text {

/// Appends the compact JSON of `value` to `out`.
void append_compact(std::string& out, const boost::json::value& value);

}  // namespace larkspan::json_text
