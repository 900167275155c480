// What every reply converter (Chat streamed and whole, Anthropic) needs to turn
// an upstream tool call into a Responses output item: the tool table filled
// while the request was converted, the call item builder, item ids, the
// custom-tool input rule, the converted reply's id and the finish mapping.
// Pure functions and a plain record; the table is only read once built.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan::proxy::convert {

/// What one upstream function stands for on the Responses side.
struct ChatToolEntry {
  enum class Kind { Function, Custom, ToolSearch };
  /// The Responses tool name (inside its namespace for a namespaced tool).
  std::string name;
  std::optional<std::string> namespace_;
  Kind kind = Kind::Function;
  /// Declared to an Anthropic upstream inside the arguments envelope (set by that request
  /// conversion, which keeps no definitions in the table).
  bool arguments_envelope = false;
};

/// The tools offered to an upstream and what Responses tool each stands for.
struct ChatToolTable {
  /// Upstream tool definitions in registration order.
  std::vector<boost::json::value> tools;
  /// Where the definitions are kept: the default storage, so that the table outlives the
  /// request's tree, unless the request conversion moves them into a body in the request's
  /// own storage (it then leaves `tools` empty).
  boost::json::storage_ptr storage;
  std::set<std::string, std::less<>> names;
  std::map<std::string, ChatToolEntry, std::less<>> entries;
  /// (namespace, registered name) -> upstream function name.
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> aliases;

  /// Working fields of the request's tool conversion; reply converters ignore them.
  std::vector<std::string> hosted_left_out;
  bool local_search_present = false;

  /// Registers one tool; a blank or already registered upstream name drops
  /// both the entry and the definition (the first registration wins).
  void register_tool(std::string_view upstream_name, ChatToolEntry entry, boost::json::value tool_json);
  /// Exact, case-sensitive look-up of an upstream function name.
  const ChatToolEntry* lookup(std::string_view upstream_name) const;
};

/// "ctc_" + call id for a custom tool, else "fc_" + call id.
std::string tool_call_item_id(std::string_view call_id, std::string_view upstream_name,
                              const ChatToolTable& table);

/// The Responses output item of one upstream tool call: a function_call,
/// custom_tool_call or tool_search_call by what the table says the name stands for.
/// `status` is "in_progress" or "completed"; blank `reasoning` adds nothing.
boost::json::value tool_call_item(std::string_view item_id, std::string_view status, std::string_view call_id,
                                  std::string_view upstream_name, std::string_view arguments,
                                  std::string_view reasoning, const ChatToolTable& table);

/// The freeform input of a custom tool call: "" for blank arguments, the string
/// "input" of an arguments object, else the arguments unchanged.
std::string custom_tool_input(std::string_view arguments);

/// The Responses id of a converted reply: "resp_" put in front unless present;
/// "resp_larkspan" without an id.
std::string normalize_response_id(std::optional<std::string_view> id);

/// "completed", "incomplete" or "failed" for a Chat finish_reason.
std::string_view finish_status(std::optional<std::string_view> finish_reason);
/// "max_output_tokens" for "length", "content_filter" for "content_filter", else none.
std::optional<std::string_view> incomplete_reason(std::optional<std::string_view> finish_reason);
/// The localized failure text for an unexpected finish_reason.
std::string unexpected_finish_text(std::optional<std::string_view> finish_reason);

}  // namespace larkspan::proxy::convert

namespace larkspan::proxy::chat::stream {

/// For the tool named "Read": an input object whose "pages" is "" loses "pages".
boost::json::value drop_empty_read_pages(std::string_view tool_name, const boost::json::value& input);
/// The same fix on argument text; text that does not parse comes back unchanged.
std::string drop_empty_read_pages_text(std::string_view arguments);

}  // namespace larkspan::proxy::chat::stream
