// The one parse of JSON text into a tree: a client's body, a provider's reply, an
// event of a stream, a service's answer or a file alike get the same options, so
// the same nesting passes everywhere (real tool-call arguments nest far deeper
// than Boost.JSON's default of 32 levels). The typed record reader keeps its own
// limit. Pure functions; they never throw unless the throwing form is asked for.
#pragma once

#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace larkspan::json_read {

/// Levels of arrays and objects a text may nest; one more fails with "too deep".
inline constexpr std::size_t kMaxDepth = 256;

/// The parser options of every parse: the nesting limit above, Boost.JSON's defaults otherwise.
boost::json::parse_options options();

/// Parses `text` (nodes from `storage`); a failure sets `ec` and gives null.
boost::json::value parse(std::string_view text, boost::system::error_code& ec,
                         boost::json::storage_ptr storage = {});
boost::json::value parse(std::string_view text, std::error_code& ec, boost::json::storage_ptr storage = {});
/// Parses `text`; a failure throws boost::system::system_error.
boost::json::value parse(std::string_view text, boost::json::storage_ptr storage = {});

/// True when `ec` is a parse's refusal of a text nesting past the limit above.
bool too_deep(const boost::system::error_code& ec);
/// The text of a parse failure for a message: the limit named for a text nesting past it
/// ("JSON nests deeper than 256 levels"), the parser's own text otherwise.
std::string error_text(const boost::system::error_code& ec);

}  // namespace larkspan::json_read
