/*
 * Carries a conversation through compaction and back. build_summary_request flattens it into a
 * request for a summary; the answer is read by summary_message, after read_summary_stream when it
 * came as an event stream. encode_local_summary packs the text into a blob, which
 * build_compact_output or trigger_stream_body wraps in a compaction item. When such an item turns
 * up in a later request, expand_compaction_items swaps it for a user message. The functions share
 * no state, but the blob's members have to stay in step with what decode_local_summary demands.
 */
#include "proxy/convert/compaction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>

#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/core/sse.hpp"
#include "proxy/core/time_text.hpp"

namespace larkspan::proxy::convert {

namespace json = boost::json;

// A const at namespace scope is local to its file by default; the extern declaration in the header
// is what lets other files link to this one.
const std::string_view kSummaryPrompt =
    "You are performing a CONTEXT CHECKPOINT COMPACTION. Create a handoff summary for another LLM that will "
    "resume the "
    "task.\n\nInclude:\n- Current progress and key decisions made\n- Important context, constraints, or user "
    "preferences\n- What remains to be done (clear next steps)\n- Any critical data, examples, or references "
    "needed to "
    "continue\n\nBe concise, structured, and focused on helping the next LLM seamlessly continue the work.";

namespace {

// Yields an empty view for an absent or non-string type, so callers can compare without a check of
// their own. The view points into `o` and ends with it.
std::string_view type_of(const json::object& o) {
  const auto* t = o.if_contains("type");
  return t != nullptr && t->is_string() ? std::string_view(t->get_string()) : std::string_view();
}

// A string is taken without quotes, so arguments that are already JSON text are not escaped a
// second time.
std::string text_or_json(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json_text::compact(v);
}

std::string call_id_of(const json::object& o) {
  const auto* id = o.if_contains("call_id");
  return id != nullptr && id->is_string() ? std::string(id->get_string()) : std::string();
}

// The part type has to suit the role: callers here pair "user" with "input_text" and "assistant"
// with "output_text".
json::object message(std::string_view role, std::string_view part_type, std::string text) {
  json::object part;
  part["type"] = part_type;
  part["text"] = std::move(text);
  json::object m;
  m["type"] = "message";
  m["role"] = role;
  m["content"] = json::array{std::move(part)};
  return m;
}

// Flattens a tool result to text, one line per list element. An element without text leaves only
// its type in brackets: [{"type":"input_text","text":"a"},{"type":"input_image"}] becomes "a", a
// line feed, then "[input_image]", so image data does not reach the summary request.
std::string output_text(const json::object& item) {
  const auto* output = item.if_contains("output");
  if (output == nullptr) return {};
  if (output->is_string()) return std::string(output->get_string());
  if (const auto* parts = output->if_array()) {
    std::string out;
    bool first = true;
    for (const auto& element : *parts) {
      if (!first) out.push_back('\n');
      first = false;
      const auto* o = element.if_object();
      if (o != nullptr)
        if (const auto* t = o->if_contains("text"); t && t->is_string()) {
          out += t->get_string();
          continue;
        }
      const json::value* type = o != nullptr ? o->if_contains("type") : nullptr;
      out += fmt::format("[{}]", type != nullptr && type->is_string() ? std::string_view(type->get_string())
                                                                      : std::string_view("content"));
    }
    return out;
  }
  return json_text::compact(*output);
}

// Calls and results become ordinary messages because the summary request no longer declares tools.
// For example, a function_call with call_id "c1", name "ls" and arguments "{}" turns into the
// assistant text "[tool call c1] ls: {}". Items of other types pass through unchanged.
json::value convert_item(const json::value& item) {
  const auto* o = item.if_object();
  if (o == nullptr) return item;
  const auto* t = o->if_contains("type");
  if (t == nullptr || !t->is_string()) return item;
  const std::string_view type(t->get_string());
  // Matching the suffix covers function_call_output and custom_tool_call_output alike. Such types
  // do not end in "_call", so the two branches cannot both apply.
  if (type.size() >= 7 && type.ends_with("_output")) {
    return message("user", "input_text", fmt::format("[tool result {}] {}", call_id_of(*o), output_text(*o)));
  }
  if (type.size() >= 5 && type.ends_with("_call")) {
    std::string name(type);
    if (const auto* n = o->if_contains("name"); n && n->is_string()) name = n->get_string();
    std::string arguments;
    // The first key present wins, whatever its value. An item with none of them keeps its message,
    // with nothing after the colon.
    for (std::string_view key : {"arguments", "input", "action", "query"}) {
      if (const auto* a = o->if_contains(key)) {
        arguments = text_or_json(*a);
        break;
      }
    }
    return message("assistant", "output_text",
                   fmt::format("[tool call {}] {}: {}", call_id_of(*o), name, arguments));
  }
  return item;
}

// The fallback has 32 digits, so the fixed positions that uuid_v4_hex overwrites exist even when
// random_hex yields nothing.
std::string uuid_hex() { return crypto::random_hex(16).value_or(std::string(32, '0')); }

/// 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string uuid_v4_hex() {
  auto hex = uuid_hex();
  hex[12] = '4';
  static constexpr char kVariant[] = "89ab";
  // The variant digit keeps its two low random bits and gets binary 10 as its high bits: 'e' is
  // 14, 14 & 3 is 2, and the digit becomes 'a'.
  const auto nibble = static_cast<unsigned>(std::stoul(std::string(1, hex[16]), nullptr, 16));
  hex[16] = kVariant[nibble & 3];
  return hex;
}

std::string rfc3339_now() { return core::rfc3339_utc_now(); }

// An item without a type still counts when its role is "user", since messages may be given as just
// role and content.
bool is_user_message_item(const json::value& item) {
  const auto* o = item.if_object();
  if (o == nullptr) return false;
  const auto* role = o->if_contains("role");
  if (role == nullptr || !role->is_string() || role->get_string() != "user") return false;
  const auto* type = o->if_contains("type");
  return type == nullptr || !type->is_string() || type->get_string() == "message";
}

// The frame has a single data line, so this relies on the compact JSON holding no raw line breaks.
std::string sse_event(std::string_view type, const json::object& data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, json_text::compact(data));
}

}  // namespace

// Works on a copy, so `body` stays intact and members not touched here, such as the model, go
// along unchanged. A body that is no object is returned as it is.
json::value build_summary_request(const json::value& body) {
  const auto* o = body.if_object();
  if (o == nullptr) return body;
  json::object out = *o;
  json::array input;
  if (const auto* in = o->if_contains("input"); in && in->is_array()) {
    for (const auto& item : in->get_array()) {
      // The trigger is a request for compaction, not part of the conversation, so it is left out
      // wherever it stands.
      if (const auto* io = item.if_object(); io && type_of(*io) == "compaction_trigger") continue;
      input.push_back(convert_item(item));
    }
  }
  input.push_back(message("user", "input_text", std::string(kSummaryPrompt)));
  out["input"] = std::move(input);
  // stable_erase keeps the order of the remaining members; plain erase would move the last member
  // into the gap.
  for (std::string_view key : {"tools", "tool_choice", "include", "parallel_tool_calls"})
    out.stable_erase(key);
  out["stream"] = false;
  return out;
}

std::optional<json::value> read_summary_stream(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::optional<json::value> result;
  auto [events, remainder] = sse::split_events(text);
  // The remainder is text after the last complete event. Adding it lets a final event count even
  // when the stream ends without the closing blank line.
  events.push_back(remainder);
  for (const std::string_view event : events) {
    if (text::trim(event).empty()) continue;
    std::string name;
    std::string data;
    bool has_data = false;
    sse::Lines lines(event);
    for (std::string_view line; lines.next(line);) {
      if (line.starts_with("event: ")) {
        name = text::trim(line.substr(7));
      } else if (line.starts_with("event:")) {
        name = text::trim(line.substr(6));
      } else if (line.starts_with("data: ") || line.starts_with("data:")) {
        const auto rest = line.substr(line.starts_with("data: ") ? 6 : 5);
        // Several data lines of one event form one text joined by line feeds, as the event stream
        // format defines.
        if (has_data) data.push_back('\n');
        data.append(rest);
        has_data = true;
      }
    }
    // "[DONE]" is an end mark and not JSON; without this test the parse below would fail and
    // discard a result already found.
    if (!has_data || text::trim(data) == "[DONE]") continue;
    boost::system::error_code ec;
    auto value = json_read::parse(data, ec);
    if (ec) return std::nullopt;
    // The type inside the JSON takes precedence over the event name, which serves only when the
    // JSON has none. The name is therefore tested for "error" separately below.
    std::string type = name;
    if (const auto* o = value.if_object())
      if (const auto* t = o->if_contains("type"); t && t->is_string()) type = t->get_string();
    if (text::ascii_lower(name) == "error" || type == "error" || type == "response.failed" ||
        type == "response.incomplete") {
      return std::nullopt;
    }
    if (type == "response.completed") {
      const auto* o = value.if_object();
      const auto* response = o != nullptr ? o->if_contains("response") : nullptr;
      if (response == nullptr || !response->is_object()) return std::nullopt;
      json::object copy = response->get_object();
      // summary_message refuses a reply without a status, so the completed event itself supplies
      // it here.
      if (!copy.contains("status")) copy["status"] = "completed";
      // The loop goes on after this: a later failure event still discards the result, and a later
      // completed event replaces it.
      result = json::value(std::move(copy));
    }
  }
  return result;
}

// Checks run from status to error to text, so a partial summary in a reply that did not complete
// is not used.
std::variant<std::string, core::CompactionFailure> summary_message(const json::value& reply) {
  using Failure = core::CompactionFailure;
  const auto* o = reply.if_object();
  std::string status = "missing";
  if (o != nullptr)
    if (const auto* s = o->if_contains("status"); s && s->is_string()) status = s->get_string();
  // Past this line `o` is not null: a reply that is no object leaves the status at "missing" and
  // returns here.
  if (status != "completed") return Failure{Failure::Kind::NotCompleted, status, 0};
  // An error counts only when it carries non-blank text; a null or empty error member does not
  // spoil a completed reply.
  if (const auto* error = o->if_contains("error"); error && !error->is_null()) {
    std::optional<std::string> text;
    if (error->is_string() && !text::trim(error->get_string()).empty())
      text = std::string(error->get_string());
    if (const auto* eo = error->if_object())
      if (const auto* m = eo->if_contains("message");
          m && m->is_string() && !text::trim(m->get_string()).empty())
        text = std::string(m->get_string());
    if (text) return Failure{Failure::Kind::ModelError, *text, 0};
  }
  // Text parts are joined without a separator. Reasoning items, tool calls and other roles are
  // passed over.
  std::string collected;
  if (const auto* output = o->if_contains("output"); output && output->is_array()) {
    for (const auto& element : output->get_array()) {
      const auto* e = element.if_object();
      if (e == nullptr || type_of(*e) != "message") continue;
      const auto* role = e->if_contains("role");
      if (role == nullptr || !role->is_string() || role->get_string() != "assistant") continue;
      const auto* content = e->if_contains("content");
      if (content == nullptr) continue;
      if (content->is_string()) {
        collected += content->get_string();
      } else if (const auto* parts = content->if_array()) {
        for (const auto& part : *parts) {
          const auto* p = part.if_object();
          if (p == nullptr || type_of(*p) != "output_text") continue;
          if (const auto* t = p->if_contains("text"); t && t->is_string()) collected += t->get_string();
        }
      }
    }
  }
  // `trimmed` is a view into `collected`, hence the copy into a new string on return.
  const auto trimmed = text::trim(collected);
  if (trimmed.empty()) return Failure{Failure::Kind::NoText, {}, 0};
  return std::string(trimmed);
}

// decode_local_summary requires the prefix, a "v" of 1 and all three string members. Changing any
// of them here alone would make new blobs unreadable to it.
std::string encode_local_summary(std::string_view summary, std::string_view model) {
  json::object payload;
  payload["v"] = 1;
  payload["summary"] = summary;
  payload["model"] = model;
  payload["ts"] = rfc3339_now();
  return "lkz1." + base64::url_encode(json_text::compact(payload));
}

json::object compaction_item(std::string_view blob) {
  json::object item;
  item["type"] = "compaction";
  item["id"] = "cmp_" + uuid_v4_hex();
  item["encrypted_content"] = blob;
  return item;
}

// Assistant messages, tool items and earlier compaction items are dropped, as the blob stands in
// for them. Input that is no array gives a list with the new compaction item alone.
json::value build_compact_output(const json::value& input, std::string_view blob) {
  json::array output;
  if (const auto* items = input.if_array()) {
    for (const auto& item : *items) {
      if (is_user_message_item(item)) output.push_back(item);
    }
  }
  output.push_back(compaction_item(blob));
  json::object out;
  out["output"] = std::move(output);
  return out;
}

// Both response objects carry the same id, and the sequence numbers run 0, 1, 2 in the order the
// frames are joined. The compaction item travels only in the output_item.done event; the completed
// response has no output member.
std::string trigger_stream_body(std::string_view blob, std::string_view model, const json::value* usage) {
  const auto response_id = "resp_" + uuid_v4_hex();
  auto item = compaction_item(blob);
  json::object created_response{
      {"id", response_id}, {"object", "response"}, {"model", model}, {"status", "in_progress"}};
  json::object created{{"type", "response.created"}, {"sequence_number", 0}, {"response", created_response}};
  json::object done{
      {"type", "response.output_item.done"}, {"sequence_number", 1}, {"output_index", 0}, {"item", item}};
  json::object completed_response{
      {"id", response_id}, {"object", "response"}, {"model", model}, {"status", "completed"}};
  if (usage != nullptr) completed_response["usage"] = *usage;
  json::object completed{
      {"type", "response.completed"}, {"sequence_number", 2}, {"response", completed_response}};
  return sse_event("response.created", created) + sse_event("response.output_item.done", done) +
         sse_event("response.completed", completed);
}

bool is_compaction_trigger(const json::value& body) {
  const auto* o = body.if_object();
  if (o == nullptr) return false;
  const auto* input = o->if_contains("input");
  // The emptiness test must come before back(), which is undefined on an empty array.
  if (input == nullptr || !input->is_array() || input->get_array().empty()) return false;
  const auto* last = input->get_array().back().if_object();
  return last != nullptr && type_of(*last) == "compaction_trigger";
}

namespace {

/// The encrypted content of a compaction item, when the item is one that carries it.
const json::string* compaction_blob(const json::value& item) {
  // The returned pointer leads into `item` and is invalid once the item is assigned a new value.
  const auto* io = item.if_object();
  if (io == nullptr || type_of(*io) != "compaction") return nullptr;
  const auto* blob = io->if_contains("encrypted_content");
  return blob != nullptr && blob->is_string() ? &blob->get_string() : nullptr;
}

}  // namespace

// Decodes nothing, so true can still end in zero replacements. It shares compaction_blob with
// expand_compaction_items; if the two tests drifted apart, false could hide an item that would
// have been expanded.
bool may_expand_compaction_items(const json::value& body) {
  const auto* o = body.if_object();
  const auto* input = o != nullptr ? o->if_contains("input") : nullptr;
  if (input == nullptr || !input->is_array()) return false;
  const auto& items = input->get_array();
  return std::any_of(items.begin(), items.end(),
                     [](const json::value& item) { return compaction_blob(item) != nullptr; });
}

std::size_t expand_compaction_items(json::value& body) {
  auto* o = body.if_object();
  if (o == nullptr) return 0;
  auto* input = o->if_contains("input");
  if (input == nullptr || !input->is_array()) return 0;
  std::size_t replaced = 0;
  for (auto& item : input->get_array()) {
    const auto* blob = compaction_blob(item);
    if (blob == nullptr) continue;
    // The decoded summary is a string of its own, which matters because assigning `item` below
    // destroys the text `blob` points to.
    auto summary = decode_local_summary(*blob);
    if (!summary) continue;
    // Replacing in place keeps the summary at its position in the conversation.
    item = message("user", "input_text", handoff_text(*summary));
    ++replaced;
  }
  return replaced;
}

}  // namespace larkspan::proxy::convert
