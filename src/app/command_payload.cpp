// Strict reading of a command payload sent over the bridge.
#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <string_view>
#include <unordered_set>

#include "app/command_bridge.hpp"
#include "base/support/record_node.hpp"

namespace larkspan::app {
namespace {

/// The first key repeated within one object, at any depth.
const std::string* find_repeated_key(const record::Node& node) {
  if (node.kind == record::Node::Kind::Array) {
    for (const auto& item : node.items) {
      if (const auto* key = find_repeated_key(item)) return key;
    }
  } else if (node.kind == record::Node::Kind::Object) {
    std::unordered_set<std::string_view> seen;
    for (const auto& member : node.members) {
      if (!seen.insert(member.key).second) return &member.key;
      if (const auto* key = find_repeated_key(member.value)) return key;
    }
  }
  return nullptr;
}

}  // namespace

AppResult<boost::json::value> parse_command_payload(std::string_view text) {
  auto tree = record::parse_tree(text);
  if (!tree) return fail(AppError::msg(tree.error().text()));
  if (const auto* key = find_repeated_key(*tree)) {
    return fail(AppError::msg(fmt::format("duplicate field `{}`", *key)));
  }
  // Any JSON value is a payload: a command without arguments never looks at it, and a
  // command with arguments finds none of its keys in a payload that is not an object.
  return tree->to_value();
}

}  // namespace larkspan::app
