// Records and list checks of the proxy's handlers: the sharing host's branch binding,
// the usage filter of whole Anthropic replies, and predicates over JSON lists.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "proxy/usage/parser.hpp"

namespace larkspan::proxy::server {

/// The thread (and share) a sharing branch is bound to.
struct BranchBinding {
  std::string thread_id;
  std::string share_id;  // empty when not given
  bool operator==(const BranchBinding&) const = default;
};

/// A string (the thread id as is) or an object with "threadId"/"thread_id"
/// and "shareId"/"share_id". Errors: "branch binding must be a string or
/// object", "missing threadId".
AppResult<BranchBinding> read_branch_binding(const boost::json::value& value);

/// The usage when at least one of its four counts is not zero.
std::optional<usage::UsageTokens> counted_usage(std::optional<usage::UsageTokens> usage);

/// Some item is an object whose "id" is a string in `ids`.
bool any_id_in_set(const boost::json::array& items, const std::set<std::string, std::less<>>& ids);
/// Some entry is an object whose "visibility" is "list".
bool any_listed_model(const boost::json::array& entries);
/// Some item is a function tool ("type" trimmed "function") named `name`
/// (its "name", else "function"."name", trimmed).
bool has_function_tool(const boost::json::array& items, std::string_view name);
/// The list holds the text.
bool contains_text(const std::vector<std::string>& texts, std::string_view text);

}  // namespace larkspan::proxy::server
