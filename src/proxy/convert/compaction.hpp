// Compaction served by this proxy: the summary request made from Codex's
// conversation, the summary read back from the model's reply, the local summary
// blob ("lkz1.") and the two reply forms (the JSON of /responses/compact and the
// event stream answering a compaction trigger), and the expansion of this
// proxy's compaction items in later requests. Plain functions over JSON values;
// never opens a compaction item that another service made.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proxy/convert/local_summary.hpp"
#include "proxy/core/messages.hpp"

namespace larkspan::proxy::convert {

/// The text appended to the conversation in a summary request.
extern const std::string_view kSummaryPrompt;

/// Codex's conversation with the summary prompt appended, no tools, stream false.
boost::json::value build_summary_request(const boost::json::value& body);

/// The final response object of a streamed reply; none on a failure event or without a completed event.
std::optional<boost::json::value> read_summary_stream(std::string_view text);

/// The trimmed summary of a summary reply, or why there is none.
std::variant<std::string, core::CompactionFailure> summary_message(const boost::json::value& reply);

/// "lkz1." and the URL-safe Base64 (no padding) of {"v":1,"summary","model","ts"}.
std::string encode_local_summary(std::string_view summary, std::string_view model);

/// A new compaction item {"type":"compaction","id":"cmp_<32 hex>","encrypted_content": blob}.
boost::json::object compaction_item(std::string_view blob);

/// {"output": [the user messages of `input` in order..., a new compaction item]}.
boost::json::value build_compact_output(const boost::json::value& input, std::string_view blob);

/// The three-event stream answering a compaction trigger.
std::string trigger_stream_body(std::string_view blob, std::string_view model,
                                const boost::json::value* usage);

/// The request's input ends with a "compaction_trigger" item.
bool is_compaction_trigger(const boost::json::value& body);

/// Replaces this proxy's compaction items in "input" by user messages with the handoff
/// text; returns how many were replaced. Other compaction items stay as they are.
std::size_t expand_compaction_items(boost::json::value& body);
/// False when `expand_compaction_items` has nothing to replace: "input" holds no compaction
/// item with an encrypted summary (whether the summary is this proxy's is not checked).
bool may_expand_compaction_items(const boost::json::value& body);

}  // namespace larkspan::proxy::convert
