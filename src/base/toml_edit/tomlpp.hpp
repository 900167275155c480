// toml++ as every module of this program includes it: header-only, no exceptions, and its
// internal debug assertions off in every build type. Some malformed texts trip those
// assertions (they are no-ops in release builds, where toml++ reports the parse error), so a
// debug build must not abort on a user's broken config.toml either.
#pragma once

#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>

#include <optional>
#include <string_view>

#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::toml_edit {

/// Parses with toml++ without ever handing it the characters its whitespace
/// table mishandles (U+00A1-U+0499, U+2C5E-U+3057 but U+3000, and
/// U+FB26-U+FEFE reach an "unreachable" point in toml++ 3.3 wherever it tests
/// them for white space). Those
/// characters are parsed as private-use stand-ins and restored in every key
/// and string of the result, so callers see the text as written; outside
/// strings and comments both forms are equally invalid. A text with a key
/// nested deeper than 256 levels (each key of a table header or dotted key is
/// one level deeper) is refused before toml++ reads it, as toml++ refuses
/// arrays and inline tables nested past 256 levels. Every use of toml++ in the program goes
/// through here.
toml::parse_result parse_tomlpp(std::string_view text);

/// The validity judge's own parse of a text, for readers that want a few values of it and no
/// editor document: nothing when the judge takes the text as valid, and toml++'s table of it is
/// then in `table`; else the very error `check` gives. One parse of the text, on the calling
/// thread. (No std::expected of a table: the clang-built fuzzer compiles this file too.)
std::optional<ParseError> judge_into(std::string_view text, toml::table& table);

}  // namespace larkspan::toml_edit
