// The one joining of an endpoint path to a saved address. An address the user typed
// may carry a query ("...?api-version=1") and a fragment ("...#note"): the path goes
// before the query, the address's query is kept ahead of the endpoint's own, and the
// fragment is never sent.
#pragma once

#include <string>
#include <string_view>

namespace larkspan::url_join {

/// A saved address cut for joining: everything before its query, and its query
/// without the "?" (empty when it has none). The fragment is dropped.
struct AddressParts {
  std::string_view before_query;
  std::string_view query;
};

/// Cuts `address` at its first "#" (dropped) and then at its first "?".
AddressParts split(std::string_view address);

/// `before_query` + `path`, then "?" with the address's query and `extra_query`
/// joined by "&" (either may be empty; no "?" when both are).
std::string with_path(const AddressParts& address, std::string_view path, std::string_view extra_query = {});

/// `path` after the address's path without its trailing "/", then the address's query;
/// fragment dropped ("https://h/v1/?k=1", "/models" gives "https://h/v1/models?k=1").
std::string join(std::string_view address, std::string_view path);

/// Appends "?" with `address_query` and `extra_query` joined by "&" to `out` (either
/// may be empty; nothing when both are).
void append_query(std::string& out, std::string_view address_query, std::string_view extra_query);

/// The address with `extra_query` added after its own query; fragment dropped.
std::string with_query(std::string_view address, std::string_view extra_query);

}  // namespace larkspan::url_join
