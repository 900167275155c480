/*
 * Builds the Responses items, ids and statuses that a converted reply needs from what a Chat
 * upstream sent. Tools are registered in a ChatToolTable first; the item builders then look up the
 * upstream name there and branch on the entry's kind, treating a name without an entry as a plain
 * function. The finish helpers build on each other: incomplete_reason is asked first, and
 * finish_status sorts the remaining reasons. The functions at the end drop an empty "pages" from
 * the input of "Read".
 */
#include "proxy/convert/tool_call_items.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/convert/codex_chat_common.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::proxy::convert {
namespace {

namespace json = boost::json;

// A parse error becomes an empty result, so callers can fall back to the raw argument text instead
// of handling an error.
std::optional<json::value> parse_quietly(std::string_view text) {
  boost::system::error_code ec;
  auto value = json_read::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

// The position is the UI language index. Each text ends in a colon because the reason is appended
// straight after it.
constexpr std::array<std::string_view, 4> k_unexpected_finish = {
    "Upstream ended the response with unexpected finish_reason: ",
    "上游以非预期的 finish_reason 结束了本次响应：",
    "上游以非預期的 finish_reason 結束了本次回應：",
    "上流が想定外の finish_reason で応答を終了しました：",
};

}  // namespace

void ChatToolTable::register_tool(std::string_view upstream_name, ChatToolEntry entry,
                                  json::value tool_json) {
  // Returning before the first insertion keeps names, entries and definitions in step. The blank
  // test trims, but the name is stored as given, so "a" and " a" are two different tools.
  if (text::trim(upstream_name).empty() || names.contains(upstream_name)) return;
  names.emplace(upstream_name);
  // The alias has to be made before the entry is moved away on the next line. If two upstream
  // names share a namespace and name, emplace keeps the first.
  if (entry.namespace_) aliases.emplace(std::pair{*entry.namespace_, entry.name}, std::string(upstream_name));
  entries.emplace(std::string(upstream_name), std::move(entry));
  // The table outlives the request's tree (the reply converters read it): a definition taken
  // from a tree in an arena is copied out of it, unless the table keeps its definitions there.
  tools.emplace_back(std::move(tool_json), storage);
}

// The pointer leads into the map, so it holds only while the table and that entry live. Callers
// must expect null for an unregistered name.
const ChatToolEntry* ChatToolTable::lookup(std::string_view upstream_name) const {
  auto it = entries.find(upstream_name);
  return it == entries.end() ? nullptr : &it->second;
}

std::string tool_call_item_id(std::string_view call_id, std::string_view upstream_name,
                              const ChatToolTable& table) {
  const auto* entry = table.lookup(upstream_name);
  // Call id "call_1" gives "ctc_call_1" for a custom tool and "fc_call_1" for everything else,
  // tool searches and unregistered names included.
  std::string id = entry && entry->kind == ChatToolEntry::Kind::Custom ? "ctc_" : "fc_";
  id.append(call_id);
  return id;
}

std::string custom_tool_input(std::string_view arguments) {
  if (text::trim(arguments).empty()) return {};
  // {"input":"ls"} yields ls. {"input":5}, an array or text that is not JSON falls through to the
  // last line, which hands on the whole argument text so that nothing the model wrote is lost.
  if (auto parsed = parse_quietly(arguments); parsed && parsed->is_object()) {
    if (const auto* input = parsed->get_object().if_contains("input"); input && input->is_string()) {
      return std::string(input->get_string());
    }
  }
  return std::string(arguments);
}

json::value tool_call_item(std::string_view item_id, std::string_view status, std::string_view call_id,
                           std::string_view upstream_name, std::string_view arguments,
                           std::string_view reasoning, const ChatToolTable& table) {
  const auto* entry = table.lookup(upstream_name);
  // Only an empty string becomes "no reasoning" here; whitespace is passed on as text.
  const std::optional<std::string_view> reasoning_text =
      reasoning.empty() ? std::nullopt : std::optional<std::string_view>(reasoning);

  if (entry && entry->kind == ChatToolEntry::Kind::Custom) {
    json::object item;
    item["id"] = item_id;
    item["type"] = "custom_tool_call";
    item["status"] = status;
    item["call_id"] = call_id;
    item["name"] = entry->name;
    item["input"] = custom_tool_input(arguments);
    json::value value(std::move(item));
    codex_chat_common::set_reasoning_content(value, reasoning_text);
    return value;
  }
  if (entry && entry->kind == ChatToolEntry::Kind::ToolSearch) {
    json::object item;
    item["type"] = "tool_search_call";
    item["call_id"] = call_id;
    item["status"] = status;
    item["execution"] = "client";
    // The arguments of a tool search end up as an object in every case: blank text gives {}, a
    // JSON object is taken as it is, and anything else, such as the bare word weather or [1], is
    // wrapped as {"query": text}.
    if (text::trim(arguments).empty()) {
      item["arguments"] = json::object();
    } else if (auto parsed = parse_quietly(arguments); parsed && parsed->is_object()) {
      item["arguments"] = std::move(*parsed);
    } else {
      item["arguments"] = json::object{{"query", arguments}};
    }
    json::value value(std::move(item));
    codex_chat_common::set_reasoning_content(value, reasoning_text);
    return value;
  }
  // An unregistered name goes out as the upstream sent it; a registered one is replaced by its
  // Responses name, with the namespace added separately below.
  const std::string_view name = entry ? std::string_view(entry->name) : upstream_name;
  auto value =
      codex_chat_common::function_call_item(item_id, status, call_id, name, arguments, reasoning_text);
  if (entry && entry->namespace_ && !entry->namespace_->empty()) {
    value.get_object()["namespace"] = *entry->namespace_;
  }
  return value;
}

std::string normalize_response_id(std::optional<std::string_view> id) {
  // "abc" becomes "resp_abc" and "resp_abc" stays, so applying this twice changes nothing more.
  const std::string_view base = id.value_or("larkspan");
  if (base.starts_with("resp_")) return std::string(base);
  std::string out = "resp_";
  out.append(base);
  return out;
}

std::optional<std::string_view> incomplete_reason(std::optional<std::string_view> finish_reason) {
  // An empty optional compares unequal to any string, so a missing reason needs no test of its
  // own.
  if (finish_reason == "length") return "max_output_tokens";
  if (finish_reason == "content_filter") return "content_filter";
  return std::nullopt;
}

std::string_view finish_status(std::optional<std::string_view> finish_reason) {
  // Has to come first: otherwise "length" and "content_filter" would reach the last line and count
  // as failed. A missing or empty reason counts as completed.
  if (incomplete_reason(finish_reason)) return "incomplete";
  if (!finish_reason || finish_reason->empty() || *finish_reason == "stop" ||
      *finish_reason == "tool_calls" || *finish_reason == "function_call") {
    return "completed";
  }
  return "failed";
}

std::string unexpected_finish_text(std::optional<std::string_view> finish_reason) {
  // The clamp keeps a language index above 3 inside the array by using the last text.
  std::string out(k_unexpected_finish[std::min<std::size_t>(core::ui_language_index(), 3)]);
  if (finish_reason) out.append(*finish_reason);
  return out;
}

}  // namespace larkspan::proxy::convert

namespace larkspan::proxy::chat::stream {

boost::json::value drop_empty_read_pages(std::string_view tool_name, const boost::json::value& input) {
  if (tool_name != "Read" || !input.is_object()) return input;
  const auto* pages = input.get_object().if_contains("pages");
  // Only an empty string is dropped; a "pages" that is null, a number or "1-5" is kept.
  if (pages == nullptr || !pages->is_string() || !pages->get_string().empty()) return input;
  auto copy = input;
  // stable_erase keeps the order of the remaining members, while a plain erase would move the last
  // one into the gap.
  copy.get_object().stable_erase("pages");
  return copy;
}

std::string drop_empty_read_pages_text(std::string_view arguments) {
  if (arguments.empty()) return {};
  boost::system::error_code ec;
  auto parsed = json_read::parse(arguments, ec);
  if (ec) return std::string(arguments);
  // No tool name is checked here, so the caller must pass only arguments of "Read". Text that
  // parses is written anew even when nothing was dropped, so its spacing can change.
  return json_text::compact(drop_empty_read_pages("Read", parsed));
}

}  // namespace larkspan::proxy::chat::stream
