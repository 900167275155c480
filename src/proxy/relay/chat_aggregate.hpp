// Framing bridges of Chat Completions replies: an event stream folded into one
// "chat.completion" object (for a whole-reply client), and one whole object
// replayed as a short event stream (for a streaming client). Pure functions.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::relay {

/// The state of one aggregation.
struct ChatAggregation {
  bool done = false;
  boost::json::value id;
  boost::json::value created;
  boost::json::value model;
  std::optional<boost::json::value> usage;
  bool choice_seen = false;
  boost::json::value finish_reason;
  std::string content;
  std::string reasoning;
  std::map<std::uint64_t, boost::json::value> tool_calls;
};

ProxyResult<boost::json::value> aggregate_chat_sse(std::string_view body_text);
ProxyResult<void> merge_chat_chunk(ChatAggregation& state, std::string_view event_name, std::string_view data,
                                   bool complete);
void merge_tool_call_delta(std::map<std::uint64_t, boost::json::value>& tool_calls,
                           const boost::json::value& call, std::uint64_t position);
std::optional<boost::json::value> finish_tool_call(std::uint64_t index, boost::json::value entry);
/// The bytes of "data: A\n\ndata: B\n\ndata: [DONE]\n\n"; none without choices.
std::optional<std::string> replay_chat_json_as_sse(const boost::json::value& reply);
boost::json::value chat_chunk_object(const boost::json::value& reply, boost::json::array choices);

}  // namespace larkspan::proxy::relay
