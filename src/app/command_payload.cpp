// Strict reading of a command payload sent over the bridge.
#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <string_view>

#include "app/command_bridge.hpp"
#include "base/support/record_node.hpp"

namespace larkspan::app {

AppResult<boost::json::value> parse_command_payload(std::string_view text) {
  auto tree = record::parse_tree(text);
  if (!tree) return fail(AppError::msg(tree.error().text()));
  if (const auto* key = record::first_repeated_key(*tree)) {
    return fail(AppError::msg(fmt::format("duplicate field `{}`", *key)));
  }
  // Any JSON value is a payload: a command without arguments never looks at it, and a
  // command with arguments finds none of its keys in a payload that is not an object.
  return tree->to_value();
}

}  // namespace larkspan::app
