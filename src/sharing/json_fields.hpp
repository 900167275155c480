// Reading members of the JSON values the sharing feature exchanges with Codex's app-server,
// the model gateway and the share service: a member of an object, and a string member as a
// copy. A value that is not an object has no members.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::sharing {

/// The member `key` of `value`; null when `value` is not an object or has no such member.
inline const boost::json::value* member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

/// The member `key` when it is a string; none when it is absent or not a string.
inline std::optional<std::string> string_member(const boost::json::value& value, std::string_view key) {
  const auto* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

}  // namespace larkspan::sharing
