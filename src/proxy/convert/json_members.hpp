// Reading string members of the JSON objects the dialect converters walk: the
// three shapes their callers use (maybe absent, empty when absent, the JSON
// string itself). Shared by the Chat, Anthropic and tool-media conversions;
// header-only, no allocation, never copies a string.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <optional>
#include <string_view>

namespace larkspan::proxy::json_members {

/// The member `key` when it is a string; none when it is absent or not a string.
inline std::optional<std::string_view> string_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

/// The member `key` when it is a string; empty when it is absent or not a string.
inline std::string_view string_member_or_empty(const boost::json::object& o, std::string_view key) {
  return string_member(o, key).value_or(std::string_view{});
}

/// The member `key` as the JSON string it is; null when it is absent or not a string.
inline const boost::json::string* string_at(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

}  // namespace larkspan::proxy::json_members
