/*
 * Converts a whole Chat Completions reply into one Responses object. chat_to_responses_reply first
 * sorts out replies without choices, then reads the first choice and builds the output in a fixed
 * order: reasoning, assistant message, tool calls. The reasoning is settled before the calls,
 * because its text goes into each call item too. The finish reason gives the status, which decides
 * whether losing the tool calls is an error and which closing details are added; map_chat_usage
 * supplies the token counts.
 */
#include "proxy/convert/chat/chat_reply.hpp"

#include <spdlog/spdlog.h>

#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/convert/codex_chat_common.hpp"
#include "proxy/convert/json_members.hpp"
#include "proxy/core/json_canonical.hpp"
#include "proxy/core/messages.hpp"

namespace larkspan::proxy::convert {
namespace {

namespace json = boost::json;

// A count: a non-negative integer; anything else is 0.
std::uint64_t count_of(const json::value* v) {
  // Boost.JSON parses 12 as a signed integer and uses the unsigned kind for values too large for
  // that, so both are accepted. A missing value, -1, 12.0 and "12" all give 0.
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

// Tells a real 0 from a missing or malformed value, which count_of turns into 0 alike;
// map_chat_usage needs this to choose its fallbacks.
bool is_count(const json::value* v) {
  return v != nullptr && (v->is_uint64() || (v->is_int64() && v->get_int64() >= 0));
}

const json::value* pointer(const json::value& v, std::string_view ptr) {
  // The overload with an error code returns null for a path that does not resolve, where the other
  // one would throw.
  boost::system::error_code ec;
  return v.find_pointer(ptr, ec);
}

// The first of two members present, taken as a count.
std::uint64_t first_count(const json::object& o, std::string_view a, std::string_view b) {
  // Presence decides, not validity: if the first member is there but malformed, the result is 0
  // and the second is not tried.
  if (const auto* v = o.if_contains(a)) return count_of(v);
  return count_of(o.if_contains(b));
}

using json_members::string_member;

json::object text_part(std::string_view text) {
  json::object part;
  part["type"] = "output_text";
  part["text"] = text;
  part["annotations"] = json::array();
  return part;
}

json::object refusal_part(std::string_view text) {
  json::object part;
  part["type"] = "refusal";
  part["refusal"] = text;
  return part;
}

// The content parts of a message (step order: content, then "refusal").
json::array content_parts(const json::object& message) {
  json::array parts;
  if (const auto* content = message.if_contains("content")) {
    if (content->is_string()) {
      std::string_view whole = content->get_string();
      // The split gives the thinking text first and the remaining text second. Only the rest is
      // shown here; chat_to_responses_reply may use the thinking as reasoning. Content that is
      // nothing but thinking leaves an empty text and so no part.
      auto split = codex_chat_common::split_think_tags(whole);
      std::string text = split ? std::move(split->second) : std::string(whole);
      if (!text.empty()) parts.push_back(text_part(text));
    } else if (content->is_array()) {
      // Elements that are no objects, have an unknown type or hold empty text are skipped without
      // an error. Think tags are not split in this form.
      for (const auto& element : content->get_array()) {
        const auto* part = element.if_object();
        if (part == nullptr) continue;
        auto type = string_member(*part, "type");
        if (!type) continue;
        if (*type == "text" || *type == "output_text") {
          if (auto t = string_member(*part, "text"); t && !t->empty()) parts.push_back(text_part(*t));
        } else if (*type == "refusal") {
          if (auto t = string_member(*part, "refusal"); t && !t->empty()) parts.push_back(refusal_part(*t));
        }
      }
    }
  }
  if (auto refusal = string_member(message, "refusal"); refusal && !refusal->empty()) {
    parts.push_back(refusal_part(*refusal));
  }
  return parts;
}

}  // namespace

// Accepts both the Chat and the Responses names of the counts. With prompt_tokens 100,
// completion_tokens 20, cached_tokens 40 and no total, it gives input 100, output 20, total 120
// and input details of 40 cached and 0 written.
json::object map_chat_usage(const json::value* usage) {
  json::object out;
  const auto* u = usage ? usage->if_object() : nullptr;
  // Missing or null usage still gives a full object of zeros, so the response has a usage member
  // in either case.
  if (u == nullptr) {
    out["input_tokens"] = 0;
    out["output_tokens"] = 0;
    out["total_tokens"] = 0;
    out["output_tokens_details"] = json::object{{"reasoning_tokens", 0}};
    return out;
  }
  const std::uint64_t input = first_count(*u, "prompt_tokens", "input_tokens");
  const std::uint64_t output = first_count(*u, "completion_tokens", "output_tokens");
  const auto* total_v = u->if_contains("total_tokens");
  // A reported total wins even if it differs from the sum, and a reported 0 stays 0; the sum is
  // used only when the total is no valid count.
  const std::uint64_t total = is_count(total_v) ? count_of(total_v) : input + output;

  const json::value* cached_v = pointer(*usage, "/prompt_tokens_details/cached_tokens");
  // The second path is tried only if the first does not exist; a malformed value at the first
  // counts as 0.
  if (cached_v == nullptr) cached_v = pointer(*usage, "/input_tokens_details/cached_tokens");
  const std::uint64_t cached = count_of(cached_v);

  const json::value* write_v = pointer(*usage, "/prompt_tokens_details/cache_write_tokens");
  if (write_v == nullptr) write_v = pointer(*usage, "/input_tokens_details/cache_write_tokens");
  // Unlike the cached count, this falls back to the top-level member whenever the nested value is
  // no valid count.
  const std::uint64_t cache_write =
      is_count(write_v) ? count_of(write_v) : count_of(u->if_contains("cache_creation_input_tokens"));

  out["input_tokens"] = input;
  out["output_tokens"] = output;
  out["total_tokens"] = total;
  if (cached != 0 || cache_write != 0) {
    out["input_tokens_details"] =
        json::object{{"cached_tokens", cached}, {"cache_write_tokens", cache_write}};
  }
  if (const auto* details = u->if_contains("completion_tokens_details"); details && details->is_object()) {
    // Copied so that reasoning_tokens can be added when missing; the provider's other detail
    // members are kept as they came.
    json::object copy(details->get_object(), json::storage_ptr());
    if (!copy.contains("reasoning_tokens")) copy["reasoning_tokens"] = 0;
    out["output_tokens_details"] = std::move(copy);
  } else {
    out["output_tokens_details"] = json::object{{"reasoning_tokens", 0}};
  }
  // Passed on exactly as received, without a check that it is a count.
  if (const auto* read = u->if_contains("cache_read_input_tokens")) out["cache_read_input_tokens"] = *read;
  if (cache_write != 0) out["cache_creation_input_tokens"] = cache_write;
  return out;
}

ProxyResult<json::object> chat_to_responses_reply(const json::value& reply, const ChatToolTable& tools) {
  const auto* root = reply.if_object();
  const json::array* choices = nullptr;
  if (root) {
    if (const auto* c = root->if_contains("choices"); c && c->is_array()) choices = &c->get_array();
  }
  // An error in the reply is looked for only when there are no choices; a reply with usable
  // choices is converted even if it also has an error member.
  if (choices == nullptr || choices->empty()) {
    if (root) {
      // A null error member does not count as an error.
      if (const auto* e = root->if_contains("error"); e && !e->is_null()) {
        return error::fail(ProxyError::upstream_error(502, json_text::compact(reply)));
      }
      // Some replies report failure by a nonzero status code here instead of an error member. A
      // status code of 0 falls through to the transform error below.
      if (const auto* sc = pointer(reply, "/base_resp/status_code");
          sc && ((sc->is_int64() && sc->get_int64() != 0) || (sc->is_uint64() && sc->get_uint64() != 0))) {
        return error::fail(ProxyError::upstream_error(502, json_text::compact(reply)));
      }
    }
    return error::fail(ProxyError::transform_error(choices ? "Empty choices in chat response"
                                                           : "No choices in chat response"));
  }
  const auto* choice = choices->front().if_object();
  if (choice == nullptr || !choice->contains("message")) {
    return error::fail(ProxyError::transform_error("No message in chat choice"));
  }
  // Null if the message is no object; the response is then built with an empty output instead of
  // failing.
  const json::object* message = choice->at("message").if_object();

  // root cannot be null here, since choices was found in it. The views taken from it point into
  // the reply, which outlives them.
  std::optional<std::string_view> id = string_member(*root, "id");
  const std::string response_id = normalize_response_id(id);
  std::uint64_t created = count_of(root->if_contains("created"));
  std::string_view model = string_member(*root, "model").value_or("");
  std::optional<std::string_view> finish_reason = string_member(*choice, "finish_reason");
  const std::string_view status = finish_status(finish_reason);

  json::array output;
  std::optional<std::string> reasoning;
  std::size_t dropped = 0;
  bool kept_call = false;
  if (message) {
    reasoning = codex_chat_common::reasoning_from_message(*message);
    // Think tags in the content are the second choice, used only if the message gives no reasoning
    // of its own. They are looked for in string content only.
    if (!reasoning) {
      if (auto content = string_member(*message, "content")) {
        if (auto split = codex_chat_common::split_think_tags(*content); split && !split->first.empty()) {
          reasoning = std::move(split->first);
        }
      }
    }
    if (reasoning && !reasoning->empty()) {
      json::object item;
      item["id"] = "rs_" + response_id;
      item["type"] = "reasoning";
      item["summary"] = json::array{json::object{{"type", "summary_text"}, {"text", *reasoning}}};
      output.push_back(std::move(item));
    }
    if (auto parts = content_parts(*message); !parts.empty()) {
      json::object item;
      item["id"] = response_id + "_msg";
      item["type"] = "message";
      item["status"] = "completed";
      item["role"] = "assistant";
      item["content"] = std::move(parts);
      output.push_back(std::move(item));
    }
    // A view into reasoning, so that string must not change from here on. It is empty when there
    // is no reasoning.
    const std::string_view reasoning_text = reasoning ? std::string_view(*reasoning) : std::string_view{};
    auto add_call = [&](std::string call_id, std::string_view name, const json::value* arguments) {
      const auto args = json_canonical::arguments_text(arguments);
      const auto item_id = tool_call_item_id(call_id, name, tools);
      output.push_back(tool_call_item(item_id, "completed", call_id, name, args, reasoning_text, tools));
      kept_call = true;
    };
    // An array of tool_calls, even an empty one, rules out the older function_call member, so a
    // reply with both does not give the call twice.
    if (const auto* calls = message->if_contains("tool_calls"); calls && calls->is_array()) {
      const auto& list = calls->get_array();
      for (std::size_t i = 0; i < list.size(); ++i) {
        const auto* element = list[i].if_object();
        const json::value* function = element ? element->if_contains("function") : nullptr;
        const json::object* fn = function ? function->if_object() : nullptr;
        const std::string_view name = fn ? string_member(*fn, "name").value_or("") : "";
        const json::value* arguments = fn ? fn->if_contains("arguments") : nullptr;
        std::optional<std::string_view> call_id;
        if (element) call_id = string_member(*element, "id");
        // A call without a name cannot be matched to a tool, so it is dropped. The log gives the
        // size of the arguments, not their content.
        if (text::trim(name).empty()) {
          spdlog::warn("[Codex] dropped tool call: index={} call_id_empty={} args_bytes={} tools_total={}", i,
                       !call_id || call_id->empty(),
                       arguments && arguments->is_string() ? arguments->get_string().size() : 0, list.size());
          ++dropped;
          continue;
        }
        // A missing id is made from the position in the list, dropped calls included: if the first
        // call was dropped, a second one without an id becomes "call_1".
        add_call(call_id && !call_id->empty() ? std::string(*call_id) : "call_" + std::to_string(i), name,
                 arguments);
      }
    } else if (const auto* legacy = message->if_contains("function_call"); legacy && legacy->is_object()) {
      const auto& fc = legacy->get_object();
      auto legacy_id = string_member(fc, "id");
      // The same id that a single entry of tool_calls without an id would get.
      std::string call_id = legacy_id && !legacy_id->empty() ? std::string(*legacy_id) : "call_0";
      const std::string_view name = string_member(fc, "name").value_or("");
      const json::value* arguments = fc.if_contains("arguments");
      if (text::trim(name).empty()) {
        spdlog::warn("[Codex] dropped legacy function_call: call_id={} args_bytes={}", call_id,
                     arguments && arguments->is_string() ? arguments->get_string().size() : 0);
        ++dropped;
      } else {
        add_call(std::move(call_id), name, arguments);
      }
    }
  }
  // Without this error the client would see a completed response with no hint that its tool calls
  // were lost. If at least one call was kept, or the status is another one, the response goes out
  // and the drop is only logged.
  if (status == "completed" && dropped > 0 && !kept_call) {
    return error::fail(
        ProxyError::transform_error(core::nameless_tool_calls_text(core::ui_language_index(), dropped)));
  }

  json::object response;
  response["id"] = response_id;
  response["object"] = "response";
  response["created_at"] = created;
  response["status"] = status;
  response["model"] = model;
  response["output"] = std::move(output);
  response["usage"] = map_chat_usage(root->if_contains("usage"));
  // The two endings exclude each other: with an incomplete reason only incomplete_details is set,
  // and the error member is added only for a failed status without one.
  if (auto reason = incomplete_reason(finish_reason)) {
    response["incomplete_details"] = json::object{{"reason", *reason}};
  } else if (status == "failed") {
    response["error"] =
        json::object{{"message", unexpected_finish_text(finish_reason)}, {"type", "upstream_aborted"}};
  }
  return response;
}

}  // namespace larkspan::proxy::convert
