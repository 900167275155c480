/*
 * Stateless helpers that read loosely shaped JSON for the handlers. The list checks pass over
 * entries of an unexpected shape and stop at the first match, whereas read_branch_binding reports
 * an unusable value as an error. The JSON readers look keys up through member and test the type
 * before using a value.
 */
#include "proxy/server/handler_records.hpp"

#include "base/support/text.hpp"

namespace larkspan::proxy::server {
namespace {

// The pointer leads into the object and is valid only while that object is unchanged. A key
// holding JSON null gives a non-null pointer, so callers still check the type.
const boost::json::value* member(const boost::json::object& o, std::string_view key) {
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

}  // namespace

AppResult<BranchBinding> read_branch_binding(const boost::json::value& value) {
  if (value.is_string()) return BranchBinding{std::string(value.get_string()), {}};
  if (!value.is_object()) return fail(AppError::msg("branch binding must be a string or object"));
  const auto& o = value.get_object();
  const auto* thread = member(o, "threadId");
  // The second spelling is tried only when the first key is absent:
  // {"threadId":null,"thread_id":"t1"} fails with "missing threadId".
  if (thread == nullptr) thread = member(o, "thread_id");
  if (thread == nullptr || !thread->is_string()) return fail(AppError::msg("missing threadId"));
  const auto trimmed = text::trim(thread->get_string());
  if (trimmed.empty()) return fail(AppError::msg("missing threadId"));
  BranchBinding binding{std::string(trimmed), {}};
  const auto* share = member(o, "shareId");
  if (share == nullptr) share = member(o, "share_id");
  // A share id of another type is ignored, not an error, and unlike the thread id it is not
  // trimmed.
  if (share != nullptr && share->is_string()) binding.share_id = std::string(share->get_string());
  return binding;
}

std::optional<usage::UsageTokens> counted_usage(std::optional<usage::UsageTokens> usage) {
  if (!usage || usage->all_zero()) return std::nullopt;
  return usage;
}

bool any_id_in_set(const boost::json::array& items, const std::set<std::string, std::less<>>& ids) {
  for (const auto& item : items) {
    const auto* o = item.if_object();
    if (o == nullptr) continue;
    const auto* id = member(*o, "id");
    // The set's transparent comparator allows a lookup by string view, without building a string
    // for each item.
    if (id != nullptr && id->is_string() && ids.contains(std::string_view(id->get_string()))) return true;
  }
  return false;
}

bool any_listed_model(const boost::json::array& entries) {
  for (const auto& entry : entries) {
    const auto* o = entry.if_object();
    if (o == nullptr) continue;
    const auto* visibility = member(*o, "visibility");
    if (visibility != nullptr && visibility->is_string() && visibility->get_string() == "list") return true;
  }
  return false;
}

bool has_function_tool(const boost::json::array& items, std::string_view name) {
  for (const auto& item : items) {
    const auto* o = item.if_object();
    if (o == nullptr) continue;
    const auto* type = member(*o, "type");
    if (type == nullptr || !type->is_string() || text::trim(type->get_string()) != "function") continue;
    const auto* tool_name = member(*o, "name");
    // The nested name counts only when the outer key is absent; an outer "name" of another type
    // rules the item out. {"type":"function","function":{"name":" shell "}} matches "shell", but
    // the name argument itself is compared untrimmed.
    if (tool_name == nullptr) {
      if (const auto* function = member(*o, "function"); function != nullptr && function->is_object()) {
        tool_name = member(function->get_object(), "name");
      }
    }
    if (tool_name != nullptr && tool_name->is_string() && text::trim(tool_name->get_string()) == name)
      return true;
  }
  return false;
}

bool contains_text(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace larkspan::proxy::server
