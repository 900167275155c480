// Puts back the tool-call items that earlier Chat Completions replies produced,
// so that a Chat upstream (which has no memory) sees every call its tool outputs
// answer. Works on the request's "input"; never fails, never logs item contents.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace larkspan::proxy::upstream {

/// What the chat history store yields for one request.
struct StoredCalls {
  /// Call id -> the stored call item.
  std::map<std::string, boost::json::value> cached_calls;
  /// Stored calls of earlier turns to place before the first tool output, in order.
  std::vector<boost::json::value> pending_calls;
};

bool is_call_type(std::string_view type);
bool is_output_type(std::string_view type);

/// The call ids ("call_id", else "id") of call items and of output items of an input list.
void collect_call_ids(const boost::json::array& items, std::set<std::string>& calls,
                      std::set<std::string>& outputs);

/// Merges stored calls into the body's "input": a call the request carries gets the blank
/// members of its stored copy filled in, a stored call an output answers goes before it.
/// Returns restored + repaired.
std::size_t restore_tool_calls(boost::json::value& body, const StoredCalls& stored);

}  // namespace larkspan::proxy::upstream
