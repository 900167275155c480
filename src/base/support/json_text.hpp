// JSON text writer: compact and indented forms with our own number formatting
// (shortest round-trip doubles, never Boost's "2.5E0"). Every JSON text the
// program writes goes through here.
#pragma once

#include <boost/json/value.hpp>
#include <string>

namespace larkspan::json_text {

/// Compact JSON: no white space at all.
std::string compact(const boost::json::value& value);

/// Indented JSON: two spaces per level, "key": value, no trailing line break.
std::string pretty(const boost::json::value& value);

/// Appends a JSON string literal (quotes and escapes) to `out`.
void append_string(std::string& out, std::string_view text);

/// The size of the string literal `append_string` appends for `text`.
std::size_t string_literal_size(std::string_view text);

/// Appends a JSON number for a double (shortest form that reads back the same).
void append_double(std::string& out, double value);

}  // namespace larkspan::json_text
