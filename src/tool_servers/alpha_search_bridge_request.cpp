/*
 * Turns the JSON of a search request into a Responses body that a model with the web_search tool
 * can carry out. operation_texts writes the commands as sentences and conversation_context
 * condenses the earlier messages; request_text joins both into one numbered prompt, which
 * bridge_request_body wraps with the fixed instructions and the tool entry from web_search_tool.
 * Nothing is kept between calls, and input of the wrong shape is mostly left out or given a
 * default instead of raising an error.
 */
#include "tool_servers/alpha_search_bridge_request.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/support/json_text.hpp"
#include "base/support/text.hpp"

namespace larkspan::tool_servers::alpha_search_bridge {

namespace json = boost::json;

// The block format asked for here is the one read_search_answer parses: an id in square brackets
// that starts with "turn", the title on the same line, and a "URL:" line at most three lines
// below. Change the two together, or results lose their ids and titles.
const std::string_view kBridgeInstructions =
    "You are a web search execution service embedded in a proxy. You are NOT talking to a human: your entire "
    "reply "
    "is consumed as raw search results by another AI agent.\n"
    "\n"
    "Execute every numbered operation below using your web_search tool, then report findings.\n"
    "\n"
    "Hard rules:\n"
    "- Always call the web_search tool at least once. Never answer from memory alone.\n"
    "- Output raw findings only: no greetings, no questions, no offers of help, no meta commentary.\n"
    "- Write result summaries in the same language as the search queries.\n"
    "\n"
    "Output format, repeated for each result. Allocate ref ids sequentially starting at the id given in the "
    "request, "
    "incrementing the trailing number by 1 for each result. Use plain ASCII square brackets exactly as shown "
    "(do NOT "
    "use \xE3\x80\x90\xE3\x80\x91 or \xE2\x80\xA0 styling \xE2\x80\x94 it gets stripped in transit):\n"
    "[{ref_id}] {page title}\n"
    "URL: {canonical page URL}\n"
    "{2-4 sentence factual summary of what this page says that is relevant to the operation}\n"
    "\n"
    "- Give up to 5 results per search operation, best first.\n"
    "- For \"open page\" / \"find in page\" operations, use the same block format for the page itself, and "
    "put the "
    "requested page content or matched excerpts (with surrounding context) in the summary part; it may then "
    "be longer "
    "than 4 sentences.\n"
    "- If an operation fails or a reference cannot be resolved, output its block with the title \"operation "
    "failed\" "
    "and a one-sentence reason.\n"
    "- After the blocks, output nothing else.";

namespace {

constexpr std::size_t kContextChars = 4000;

const json::object* object_of(const json::value* v) { return v ? v->if_object() : nullptr; }

// Unlike an empty string, a missing or non-string member gives no value, so callers can tell the
// two apart. The view borrows from `o`.
std::optional<std::string_view> string_at(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

std::optional<std::uint64_t> count_at(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  // Boost.JSON parses a whole number as int64 when it fits and as uint64 only above that range, so
  // both kinds are checked. -1, 7.0 and "7" all give no value.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

/// The object items of one command array (other items skipped).
std::vector<const json::object*> items_of(const json::object& commands, std::string_view key) {
  // The pointers lead into `commands` and are valid only while it lives unchanged.
  std::vector<const json::object*> items;
  const auto* v = commands.if_contains(key);
  if (!v || !v->is_array()) return items;
  for (const auto& item : v->get_array()) {
    if (const auto* o = item.if_object()) items.push_back(o);
  }
  return items;
}

std::optional<std::string> resolved(std::string_view ref, const RefResolver& resolve) {
  // A reference that is already a web address is used as it is, without asking the resolver. An
  // empty resolver counts as one that knows no reference.
  if (ref.starts_with("http://") || ref.starts_with("https://")) return std::string(ref);
  return resolve ? resolve(ref) : std::nullopt;
}

}  // namespace

// The order is fixed by kind of command, not by the order of the request, and each string becomes
// one numbered operation in request_text. A value that is missing or not an object gives an empty
// list.
std::vector<std::string> operation_texts(const json::value* commands_value, const RefResolver& resolve) {
  std::vector<std::string> ops;
  const auto* commands = object_of(commands_value);
  if (!commands) return ops;
  for (const auto* item : items_of(*commands, "search_query")) {
    auto q = string_at(*item, "q");
    if (!q || text::trim(*q).empty()) continue;
    std::string op = fmt::format("Search the web for: \"{}\"", *q);
    if (auto recency = count_at(*item, "recency"))
      op += fmt::format(" (restrict to results from the last {} days)", *recency);
    if (const auto* domains = item->if_contains("domains"); domains && domains->is_array()) {
      // Entries that are not strings are passed over: ["a", 5, "b"] adds " (only from domains: a,
      // b)". If none is a string, no restriction is added at all.
      std::string joined;
      for (const auto& d : domains->get_array()) {
        if (!d.is_string()) continue;
        if (!joined.empty()) joined += ", ";
        joined += d.get_string();
      }
      if (!joined.empty()) op += fmt::format(" (only from domains: {})", joined);
    }
    ops.push_back(std::move(op));
  }
  for (const auto* item : items_of(*commands, "image_query")) {
    auto q = string_at(*item, "q");
    if (!q || text::trim(*q).empty()) continue;
    ops.push_back(
        fmt::format("Image search for: \"{}\" \xE2\x80\x94 describe representative image results and give "
                    "their page URLs",
                    *q));
  }
  for (const auto* item : items_of(*commands, "open")) {
    auto ref = string_at(*item, "ref_id");
    // An "open" item without a ref_id is dropped, whereas the kinds below carry on with an empty
    // reference.
    if (!ref) continue;
    if (auto url = resolved(*ref, resolve)) {
      std::string focus;
      if (auto line = count_at(*item, "lineno"))
        focus = fmt::format(", focusing around line {} of the page text", *line);
      ops.push_back(fmt::format("Open this page and report its relevant content{}: {}", focus, *url));
    } else {
      // An unknown reference still becomes an operation, so that the model reports a failed block
      // for it and the request does not go unanswered without a word.
      ops.push_back(
          fmt::format("The request references \"{}\" from earlier results, but that reference is unavailable "
                      "here; report this "
                      "operation as failed",
                      *ref));
    }
  }
  for (const auto* item : items_of(*commands, "find")) {
    auto pattern = string_at(*item, "pattern");
    // The pattern is what makes a "find" item usable; without it the item is skipped, while a
    // missing ref_id only leads to the failure text.
    if (!pattern) continue;
    const auto ref = string_at(*item, "ref_id").value_or("");
    if (auto url = resolved(ref, resolve)) {
      ops.push_back(fmt::format(
          "In the page {}, find occurrences of \"{}\" and report the surrounding context", *url, *pattern));
    } else {
      ops.push_back(
          fmt::format("Find \"{}\" in the page referenced as \"{}\", but that reference is unavailable here; "
                      "report this operation "
                      "as failed",
                      *pattern, ref));
    }
  }
  for (const auto* item : items_of(*commands, "click")) {
    const auto ref = string_at(*item, "ref_id").value_or("");
    // A missing or invalid link number becomes 0 and is passed on in the sentence.
    const auto id = count_at(*item, "id").value_or(0);
    if (auto url = resolved(ref, resolve)) {
      ops.push_back(
          fmt::format("From the page {}, follow the numbered link {} if it can be determined; otherwise "
                      "report this operation as "
                      "failed",
                      *url, id));
    } else {
      ops.push_back(
          fmt::format("Follow numbered link {} in reference \"{}\", but that reference is unavailable here; "
                      "report this operation "
                      "as failed",
                      id, ref));
    }
  }
  for (const auto* item : items_of(*commands, "screenshot")) {
    const auto ref = string_at(*item, "ref_id").value_or("");
    const auto page = count_at(*item, "pageno").value_or(0);
    // The result is kept in a named variable because the text below takes a view of it. An
    // unresolved reference is written out as received, and the model is left to summarize or
    // report failure.
    const auto url = resolved(ref, resolve);
    ops.push_back(
        fmt::format("Page screenshots are not supported here; instead summarize page {} of {} textually, or "
                    "report failure if "
                    "impossible",
                    page, url ? std::string_view(*url) : ref));
  }
  // These items are not interpreted but handed over as compact JSON: {"location":"Paris"} under
  // "weather" gives: Look up (weather) and answer with current data: {"location":"Paris"}.
  for (std::string_view key : {"finance", "weather", "sports", "time"}) {
    for (const auto* item : items_of(*commands, key)) {
      ops.push_back(
          fmt::format("Look up ({}) and answer with current data: {}", key, json_text::compact(*item)));
    }
  }
  // Any other string, such as "medium", gives the 800-word limit, and a missing value adds
  // nothing. The limit is an entry like the rest, so it takes the last number and makes the list
  // non-empty even when no command was usable.
  if (auto length = string_at(*commands, "response_length")) {
    if (*length == "long") {
      ops.emplace_back("A total up to ~1500 words is acceptable.");
    } else if (*length == "short") {
      ops.emplace_back("Keep the total under ~300 words.");
    } else {
      ops.emplace_back("Keep the total under ~800 words.");
    }
  }
  return ops;
}

// Renders each message as "role: text", separated by "---" lines, and keeps the end of the result,
// where the newest messages stand if the input is in time order. Input that is not an array, or
// has no message with text, gives no context.
std::optional<std::string> conversation_context(const json::value* input) {
  if (!input || !input->is_array()) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const auto& item_value : input->get_array()) {
    const auto* item = item_value.if_object();
    // An item without a type does not match either. A message without a role is labelled "user".
    if (!item || string_at(*item, "type") != std::optional<std::string_view>("message")) continue;
    const std::string_view role = string_at(*item, "role").value_or("user");
    const auto* content = item->if_contains("content");
    if (!content || !content->is_array()) continue;
    std::string texts;
    bool has_text = false;
    for (const auto& part_value : content->get_array()) {
      const auto* part = part_value.if_object();
      if (!part) continue;
      const auto type = string_at(*part, "type");
      if (type != std::optional<std::string_view>("input_text") &&
          type != std::optional<std::string_view>("output_text")) {
        continue;
      }
      auto t = string_at(*part, "text");
      if (!t) continue;
      // The flag, not an empty `texts`, decides about the separator, so an empty first part still
      // counts as text.
      if (has_text) texts += '\n';
      texts += *t;
      has_text = true;
    }
    if (!has_text) continue;
    if (any) joined += "\n---\n";
    joined += role;
    joined += ": ";
    joined += texts;
    any = true;
  }
  if (!any) return std::nullopt;
  // Keep the last 4,000 characters (Unicode scalar values).
  std::size_t chars = 0;
  for (unsigned char c : joined) chars += (c & 0xC0) != 0x80;
  if (chars <= kContextChars) return joined;
  // With 4,010 characters, `drop` is 10: the loop passes ten characters and stops at the first
  // byte of the eleventh.
  std::size_t drop = chars - kContextChars;
  std::size_t at = 0;
  while (at < joined.size()) {
    if ((static_cast<unsigned char>(joined[at]) & 0xC0) != 0x80) {
      // Tested only at the first byte of a character, so the continuation bytes of the last
      // dropped one are passed too and the cut never splits a character.
      if (drop == 0) break;
      --drop;
    }
    ++at;
  }
  // The ellipsis comes on top of the 4,000 characters. The cut ignores message borders, so the
  // first message kept may have lost its role label.
  return "\xE2\x80\xA6" + joined.substr(at);
}

std::string request_text(const std::optional<std::string>& context, std::uint64_t turn,
                         const std::vector<std::string>& operations) {
  std::string out;
  if (context) {
    out += "Conversation context (for disambiguation only, do not answer it directly):\n\"\"\"\n";
    out += *context;
    out += "\n\"\"\"\n\n";
  }
  // `turn` must be the number later given to read_search_answer, which builds the same prefix to
  // find the next free id. For turn 2 the model is told to start at turn2search0.
  out += fmt::format(
      "Operations to execute (allocate result ref ids sequentially starting at turn{}search0):\n", turn);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (i > 0) out += '\n';
    // Numbering starts at 1, independently of the ref ids, which start at 0.
    out += fmt::format("{}. {}", i + 1, operations[i]);
  }
  return out;
}

// Builds the tool entry from the settings that have a usable shape; without settings the entry
// holds just its type. A key that is left out leaves that choice to the provider.
json::object web_search_tool(const json::value* settings_value) {
  json::object tool;
  tool["type"] = "web_search";
  const auto* settings = object_of(settings_value);
  if (!settings) return tool;
  if (const auto* access = settings->if_contains("external_web_access")) {
    if (access->is_bool()) {
      tool["external_web_access"] = access->get_bool();
    } else if (access->is_string()) {
      // The string modes become the boolean form: "live" gives true, "cached" gives false, and
      // "indexed" gives true plus a second flag. An unknown mode sets neither key.
      const std::string_view mode = access->get_string();
      if (mode == "live") {
        tool["external_web_access"] = true;
      } else if (mode == "cached") {
        tool["external_web_access"] = false;
      } else if (mode == "indexed") {
        tool["external_web_access"] = true;
        tool["indexed_web_access"] = true;
      }
    }
  }
  if (const auto* filters = object_of(settings->if_contains("filters"))) {
    const auto* allowed = filters->if_contains("allowed_domains");
    // Only allowed_domains is taken over from the filters; an empty list is left out together with
    // the "filters" key.
    if (allowed && allowed->is_array() && !allowed->get_array().empty()) {
      tool["filters"] = json::object{{"allowed_domains", *allowed}};
    }
  }
  if (const auto* location = settings->if_contains("user_location"); location && location->is_object()) {
    tool["user_location"] = *location;
  }
  if (const auto* size = settings->if_contains("search_context_size"); size && size->is_string()) {
    tool["search_context_size"] = *size;
  }
  return tool;
}

json::object bridge_request_body(std::string_view model, std::string_view text, const json::value* settings) {
  json::object body;
  body["model"] = model;
  body["instructions"] = kBridgeInstructions;
  json::object part{{"type", "input_text"}, {"text", text}};
  json::object message{{"type", "message"}, {"role", "user"}, {"content", json::array{std::move(part)}}};
  body["input"] = json::array{std::move(message)};
  body["tools"] = json::array{web_search_tool(settings)};
  // With "auto" the model may answer without searching, so the instructions demand a search and
  // read_search_answer refuses an answer that ran none.
  body["tool_choice"] = "auto";
  body["parallel_tool_calls"] = true;
  body["store"] = false;
  // The answer is read from server-sent events, so parse_sse_events depends on this being true.
  body["stream"] = true;
  body["_larkspan_skip_model_routing"] = true;
  return body;
}

}  // namespace larkspan::tool_servers::alpha_search_bridge
