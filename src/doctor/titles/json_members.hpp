// Reading members of app-server answers and state files without assuming their shape.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::doctor::titles {

/// The member `key` of an object; nullptr for a missing member or a non-object.
inline const boost::json::value* member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

/// The member `key` when it is a text.
inline std::optional<std::string> text_member(const boost::json::value& value, std::string_view key) {
  const auto* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

/// True when the value is present and the text `expected`.
inline bool text_equals(const boost::json::value* value, std::string_view expected) {
  return value && value->is_string() && value->get_string() == expected;
}

}  // namespace larkspan::doctor::titles
