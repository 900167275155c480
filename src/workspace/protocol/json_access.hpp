// Small private helpers of the protocol readers: a member of an object (none for any
// other value) and the control-character test of the text rule.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::protocol::detail {

inline const boost::json::value* member(const boost::json::value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  return object.get_object().if_contains(name);
}

/// U+0000 to U+001F and U+007F to U+009F.
inline bool has_control(std::string_view text) {
  for (char32_t c : service::decode_utf8(text))
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return false;
}

}  // namespace larkspan::workspace::protocol::detail
