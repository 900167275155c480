/*
 * Builds a Chat Completions request body out of a Responses request. The input items are walked in
 * order, and ChatInputState holds what cannot be written yet: tool calls, media lifted out of tool
 * outputs, and reasoning text. Rules for individual item kinds flush those queues in an order that
 * keeps an assistant's tool calls directly ahead of their results. The tool table has to be filled
 * before the walk, because call names are looked up in it. Once the messages exist, system texts
 * are merged to the front, then token limits, reasoning options, tools and the structured output
 * format are written. The later steps read members set by earlier ones, so their order matters.
 */
#include "proxy/convert/chat/chat_request.hpp"

#include <spdlog/spdlog.h>

#include "base/support/text.hpp"
#include "proxy/convert/codex_chat_common.hpp"
#include "proxy/convert/json_members.hpp"
#include "proxy/convert/local_summary.hpp"
#include "proxy/convert/responses_tools.hpp"
#include "proxy/convert/tool_media.hpp"
#include "proxy/core/json_canonical.hpp"

namespace larkspan::proxy::convert {
namespace {

namespace json = boost::json;

// Stands in wherever media was taken out of a tool result, so the model can tell that the content
// follows in a user message.
constexpr std::string_view kMediaMovedNote =
    "[larkspan: tool result media moved to the following user message]";
// Prompt used when the upstream does not support json_schema; the schema text is appended directly
// after the final newline.
constexpr std::string_view kJsonOnlyInstruction =
    "Respond with a single JSON object and nothing else: no Markdown code fence and no commentary. The JSON "
    "object "
    "must conform to this JSON Schema:\n";

// Members copied unchanged from the request. Three are touched again after the copy:
// response_format makes structured_output step aside, stream_options may gain include_usage, and
// parallel_tool_calls is removed when the body has no tools.
constexpr std::string_view kCopiedKeys[] = {"frequency_penalty",
                                            "logit_bias",
                                            "logprobs",
                                            "metadata",
                                            "n",
                                            "parallel_tool_calls",
                                            "presence_penalty",
                                            "response_format",
                                            "seed",
                                            "service_tier",
                                            "stop",
                                            "stream_options",
                                            "top_logprobs",
                                            "user"};

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

using json_members::string_member;

std::string_view type_of(const json::object& o) { return string_member(o, "type").value_or(""); }

// ---- reasoning bookkeeping -----------------------------------------------------------

void append_reasoning(ChatInputState& state, std::string_view text, bool once) {
  // Reasoning is held here until an assistant message can carry it. Blank text is ignored, so the
  // pending value is either unset or has something to say.
  const auto trimmed = text::trim(text);
  if (trimmed.empty()) return;
  if (!state.pending_reasoning || state.pending_reasoning->empty()) {
    state.pending_reasoning = std::string(trimmed);
    return;
  }
  // With `once`, text already contained in the pending reasoning is skipped. If "plan A\n\nplan B"
  // is pending, "plan A" adds nothing, while without `once` it would be appended a second time.
  // Call items use this because several of them may repeat the same reasoning.
  if (once && state.pending_reasoning->find(trimmed) != std::string::npos) return;
  state.pending_reasoning->append("\n\n").append(trimmed);
}

void attach_reasoning(ChatInputState& state, json::object& message) {
  // A moved-from optional still counts as engaged, so the explicit reset is what marks the
  // reasoning as used up and keeps it from being attached twice.
  auto text = std::move(state.pending_reasoning);
  state.pending_reasoning.reset();
  if (text && !is_blank(*text)) codex_chat_common::append_reasoning_content(message, *text);
}

// Gives leftover reasoning to the most recent assistant message when no new one is coming to carry
// it. The pending text is cleared even if no assistant is open, so it cannot drift into a later,
// unrelated turn.
void attach_reasoning_to_open_assistant(ChatInputState& state) {
  auto text = std::move(state.pending_reasoning);
  state.pending_reasoning.reset();
  if (!text || is_blank(*text) || !state.open_assistant || *state.open_assistant >= state.messages.size())
    return;
  auto* message = state.messages[*state.open_assistant].if_object();
  if (message && string_member(*message, "role") == "assistant")
    codex_chat_common::append_reasoning_content(*message, *text);
}

// Tool messages leave the assistant open because they still belong to its turn; a user or system
// message closes it. `index` is the position the message is about to take.
void track_open_assistant(ChatInputState& state, std::size_t index, std::string_view role) {
  if (role == "assistant") {
    state.open_assistant = index;
  } else if (role != "tool") {
    state.open_assistant.reset();
  }
}

// ---- flushes -----------------------------------------------------------------------------

void flush_media(ChatInputState& state) {
  tool_media::flush_media_message(state.messages, state.pending_media);
}

void flush_tool_calls(ChatInputState& state) {
  // This early return also keeps media queued across consecutive tool outputs. For call A, call B,
  // output A with an image, output B, the result is assistant(A, B), tool A, tool B, user(image);
  // flushing media between the outputs would split the results of one assistant message.
  if (state.pending_tool_calls.empty()) return;
  // Media still waiting here came from earlier outputs, so it has to precede the assistant message
  // that makes the new calls.
  flush_media(state);
  json::object message;
  message["role"] = "assistant";
  message["content"] = nullptr;
  message["tool_calls"] = std::move(state.pending_tool_calls);
  state.pending_tool_calls = json::array();
  attach_reasoning(state, message);
  // Read before the push, so the size equals the index the new message gets.
  state.open_assistant = state.messages.size();
  state.messages.push_back(std::move(message));
}

void append_message(ChatInputState& state, json::object message) {
  const std::string role(string_member(message, "role").value_or(""));
  track_open_assistant(state, state.messages.size(), role);
  state.messages.push_back(std::move(message));
}

// ---- item rules ----------------------------------------------------------------------------

void message_rule(ChatInputState& state, const json::object& item) {
  // Queued calls go out before queued media. If there are calls, flush_tool_calls has already put
  // older media ahead of them; otherwise the next line writes the media that followed the last
  // tool result.
  flush_tool_calls(state);
  flush_media(state);
  const std::string_view role = chat_role(string_member(item, "role").value_or(""));
  json::object message;
  message["role"] = role;
  const auto* content = item.if_contains("content");
  message["content"] = content ? content_part_to_chat(*content) : json::value(nullptr);
  if (role == "assistant") {
    // The item's own reasoning is added after any that earlier reasoning items left pending, and
    // both end up on this message.
    if (auto reasoning = codex_chat_common::reasoning_from_message(item))
      append_reasoning(state, *reasoning, false);
    attach_reasoning(state, message);
  } else {
    // Has to run before append_message, which closes the open assistant for a user or system role
    // and would leave the reasoning without a target.
    attach_reasoning_to_open_assistant(state);
  }
  append_message(state, std::move(message));
}

// Handles a content part that stands directly in the input without a message around it. Lacking a
// role, it becomes a user message.
void bare_content_rule(ChatInputState& state, const json::object& item) {
  flush_tool_calls(state);
  flush_media(state);
  const std::string_view role = chat_role(string_member(item, "role").value_or(""));
  json::object message;
  message["role"] = role;
  // The wrapping array is needed because content_part_to_chat converts only the elements of an
  // array and copies any other value as it is.
  message["content"] = content_part_to_chat(json::array{item});
  if (role == "assistant") {
    if (auto reasoning = codex_chat_common::reasoning_from_message(item))
      append_reasoning(state, *reasoning, true);
    attach_reasoning(state, message);
  } else {
    attach_reasoning_to_open_assistant(state);
  }
  append_message(state, std::move(message));
}

void call_rule(ChatInputState& state, const json::object& item, std::string_view type) {
  // Calls are queued without any flush, so neighbouring call items share one assistant message,
  // and their reasoning gathers in the same pending text.
  if (auto reasoning = codex_chat_common::reasoning_from_message(item))
    append_reasoning(state, *reasoning, true);
  // call_id wins whenever it is present, even if it is not a string. {"call_id": 7, "id": "x"}
  // therefore gives an empty id, not "x".
  const json::value* id_v = item.contains("call_id") ? item.if_contains("call_id") : item.if_contains("id");
  const std::string_view id =
      id_v && id_v->is_string() ? std::string_view(id_v->get_string()) : std::string_view{};
  std::string name;
  std::string arguments;
  if (type == "function_call") {
    auto ns = string_member(item, "namespace");
    // The namespace takes part in the lookup so that the call carries the name the table assigns;
    // convert_tool_choice uses the same function, which keeps both in step.
    name = chat_name_for_call(*state.tools, string_member(item, "name").value_or(""), ns);
    arguments = json_canonical::arguments_text(item.if_contains("arguments"));
  } else if (type == "custom_tool_call") {
    name = string_member(item, "name").value_or("");
    const auto* input = item.if_contains("input");
    // Chat function arguments are a JSON text, so free-form input is wrapped in an object: the
    // input ls becomes {"input":"ls"}. A missing input becomes an empty string.
    arguments = json_canonical::write_canonical(json::object{{"input", input ? *input : json::value("")}});
  } else {
    // The dispatcher passes just three call types, so this branch is tool_search_call. Its name is
    // fixed and matches the one convert_tool_choice writes.
    name = "tool_search";
    const auto* args = item.if_contains("arguments");
    arguments = args ? json_canonical::write_canonical(*args) : "{}";
  }
  json::object function;
  function["name"] = name;
  function["arguments"] = arguments;
  json::object call;
  call["id"] = id;
  call["type"] = "function";
  call["function"] = std::move(function);
  state.pending_tool_calls.push_back(std::move(call));
}

// The text of a tool output after its media were moved to the pending user parts.
std::string tool_output_text(ChatInputState& state, const json::value* output, std::string_view call_id) {
  if (output == nullptr) return {};
  // The converter takes its value by mutable reference, so it works on a deep copy and the
  // caller's request stays as it was.
  json::value copy(*output, json::storage_ptr());
  json::array collected;
  const json::value replacement = json::object{{"type", "text"}, {"text", kMediaMovedNote}};
  // A positive count means media was lifted out. The parts are then queued under this call id and
  // the edited copy is written; with no media the original output is used instead.
  if (tool_media::convert_tool_media_output(copy, collected, true, replacement, kMediaMovedNote) > 0) {
    tool_media::media_output_note(state.pending_media, call_id, collected);
    // A plain string is sent as it is, since serialising it would add quotes and escapes; other
    // shapes are written as JSON text.
    return copy.is_string() ? std::string(copy.get_string()) : json_canonical::write_canonical(copy);
  }
  if (output->is_string()) return json_canonical::canonical_json_text(output->get_string());
  return json_canonical::write_canonical(*output);
}

// Pushes directly, without append_message, and leaves open_assistant alone, so later leftover
// reasoning can still reach the assistant that made the calls.
void append_tool_message(ChatInputState& state, std::string_view call_id, std::string content) {
  json::object message;
  message["role"] = "tool";
  message["tool_call_id"] = call_id;
  message["content"] = std::move(content);
  state.messages.push_back(std::move(message));
}

void tool_output_rule(ChatInputState& state, const json::object& item) {
  // The assistant message holding the calls must be in the list before any tool message that
  // answers them.
  flush_tool_calls(state);
  const std::string_view call_id = string_member(item, "call_id").value_or("");
  append_tool_message(state, call_id, tool_output_text(state, item.if_contains("output"), call_id));
}

// For these item types the tool message carries the whole item as JSON, not just its output
// member.
void whole_item_output_rule(ChatInputState& state, const json::object& item) {
  flush_tool_calls(state);
  const std::string_view call_id = string_member(item, "call_id").value_or("");
  std::string content;
  if (item.contains("output")) {
    json::value copy(json::object(item, json::storage_ptr()));
    json::array collected;
    const json::value replacement = json::object{{"type", "text"}, {"text", kMediaMovedNote}};
    // The index operator would insert a null for a missing key; the contains check above rules
    // that out.
    auto& out_member = copy.get_object()["output"];
    if (tool_media::convert_tool_media_output(out_member, collected, true, replacement, kMediaMovedNote) >
        0) {
      tool_media::media_output_note(state.pending_media, call_id, collected);
      content = json_canonical::write_canonical(copy);
    }
  }
  // Reached when there is no output member or no media was moved; the item is then serialised as
  // received.
  if (content.empty()) content = json_canonical::write_canonical(item);
  append_tool_message(state, call_id, std::move(content));
}

void compaction_rule(ChatInputState& state, const json::object& item) {
  std::optional<std::string> summary;
  if (auto encrypted = string_member(item, "encrypted_content"))
    summary = convert::decode_local_summary(*encrypted);
  if (!summary) {
    // A compaction item without a decodable summary is dropped with this warning before any flush,
    // so queued calls, media and reasoning continue as if the item were not there.
    spdlog::warn("[Codex→Chat] 丢弃无法解码的 compaction 历史项（非本代理生成的密文）");
    return;
  }
  flush_tool_calls(state);
  flush_media(state);
  attach_reasoning_to_open_assistant(state);
  state.messages.push_back(json::object{{"role", "user"}, {"content", convert::handoff_text(*summary)}});
  // The handoff text was pushed without append_message, so the assistant has to be closed by hand;
  // otherwise later reasoning would attach to a turn before the summary.
  state.open_assistant.reset();
}

void no_message_rule(ChatInputState& state) {
  // An item that gives no message still ends a run of calls. While media is waiting nothing is
  // flushed, because flushing the calls would also write the media; both stay queued for a later
  // item or finish_input.
  if (state.pending_media.empty()) flush_tool_calls(state);
}

// ---- request builder steps --------------------------------------------------------------

std::string instruction_text(const json::value& instructions) {
  // A string is taken whole, while array elements are joined by blank lines with empty ones
  // skipped: ["a", {"text":"b"}, ""] gives "a\n\nb". Other shapes give an empty text, and the
  // caller then adds no system message.
  if (instructions.is_string()) return std::string(instructions.get_string());
  std::string out;
  if (const auto* array = instructions.if_array()) {
    for (const auto& element : *array) {
      std::string_view text;
      if (element.is_string()) {
        text = element.get_string();
      } else if (const auto* o = element.if_object()) {
        text = string_member(*o, "text").value_or("");
      }
      if (text.empty()) continue;
      if (!out.empty()) out += "\n\n";
      out += text;
    }
  }
  return out;
}

bool has_reasoning_text(const json::object& message) {
  auto r = string_member(message, "reasoning_content");
  return r && !is_blank(*r);
}

// Gathers system texts, in their order, into one system message at the front. With system "A",
// user "hi", system "B", the result is system "A\n\nB", user "hi". Blank texts vanish, and no
// system message is inserted if nothing remains.
json::array merge_system_messages(json::array messages) {
  json::array out(messages.storage());
  // One extra slot covers the system message inserted at the front.
  out.reserve(messages.size() + 1);
  std::vector<std::string> texts;
  for (auto& value : messages) {
    auto* message = value.if_object();
    if (message == nullptr || string_member(*message, "role") != "system") {
      out.push_back(std::move(value));
      continue;
    }
    auto* content = message->if_contains("content");
    if (content && content->is_array()) {
      json::array others;
      std::string joined;
      for (auto& part : content->get_array()) {
        const auto* p = part.if_object();
        if (p && type_of(*p) == "text") {
          auto t = string_member(*p, "text");
          if (t && !is_blank(*t)) {
            if (!joined.empty()) joined += "\n\n";
            joined += *t;
          }
        } else {
          others.push_back(std::move(part));
        }
      }
      if (!joined.empty()) texts.push_back(std::move(joined));
      // Parts other than text cannot join the merged text, so they stay at their place in the
      // conversation as a user message.
      if (!others.empty()) out.push_back(json::object{{"role", "user"}, {"content", std::move(others)}});
    } else if (content && content->is_string()) {
      if (!is_blank(content->get_string())) texts.emplace_back(content->get_string());
    } else {
      // A system message whose content is neither string nor array, such as null, is kept where it
      // was.
      out.push_back(std::move(value));
    }
  }
  if (!texts.empty()) {
    std::string system;
    for (const auto& t : texts) {
      if (!system.empty()) system += "\n\n";
      system += t;
    }
    out.insert(out.begin(), json::object{{"role", "system"}, {"content", std::move(system)}});
  }
  return out;
}

// Matches the model name as written: "o3-mini" passes, "openai" fails on its second character, and
// "O3" fails because no lower-casing happens here.
bool is_o_series(const json::value* model) {
  if (model == nullptr || !model->is_string()) return false;
  std::string_view m = model->get_string();
  return m.size() >= 2 && m[0] == 'o' && m[1] >= '0' && m[1] <= '9';
}

// Lower-casing for the model prefixes compared below: of the characters whose
// Unicode lower case is ASCII, only the Kelvin sign (to "k") can matter here.
std::string unicode_lower(std::string_view text) {
  std::string lower = text::ascii_lower(text);
  for (auto at = lower.find("\xE2\x84\xAA"); at != std::string::npos; at = lower.find("\xE2\x84\xAA", at)) {
    lower.replace(at, 3, "k");
  }
  return lower;
}

// Expects a lower-cased name and tests from its start. "o3-mini", "gpt-5" and "gpt-5.1" pass;
// "gpt-4o", "gpt-50" and a prefixed "openai/gpt-5" do not.
bool effort_model(std::string_view lower) {
  if (lower.size() >= 2 && lower[0] == 'o' && lower[1] >= '0' && lower[1] <= '9') return true;
  if (lower.size() >= 5 && lower.starts_with("gpt-") && lower[4] >= '5' && lower[4] <= '9') {
    // "gpt-" and one digit from 5 to 9 that does not start a longer number (gpt-10).
    return lower.size() == 5 || !(lower[5] >= '0' && lower[5] <= '9');
  }
  return lower == "grok-4.5" || lower.starts_with("grok-4.5-") || lower.starts_with("grok-build-");
}

// Maps an effort word to the vocabulary selected by `mode`; an unrecognised mode behaves as
// passthrough. For example "xhigh" becomes "max" under deepseek, "high" under low_high, and stays
// "xhigh" under openrouter.
std::optional<std::string_view> translate_effort(std::string_view word, std::string_view mode) {
  struct Row {
    std::string_view word, passthrough, deepseek, low_high, openrouter;
  };
  static constexpr Row rows[] = {
      {"minimal", "minimal", "low", "low", "minimal"}, {"low", "low", "low", "low", "low"},
      {"medium", "medium", "high", "high", "medium"},  {"high", "high", "high", "high", "high"},
      {"xhigh", "xhigh", "max", "high", "xhigh"},      {"max", "max", "max", "high", "xhigh"},
  };
  for (const auto& row : rows) {
    if (row.word != word) continue;
    if (mode == "deepseek") return row.deepseek;
    if (mode == "low_high") return row.low_high;
    if (mode == "openrouter") return row.openrouter;
    return row.passthrough;
  }
  // Unknown words fall back to "high" in the two modes with a reduced scale. Elsewhere nullopt
  // tells the caller to leave the effort out.
  if (mode == "deepseek" || mode == "low_high") return "high";
  return std::nullopt;
}

void write_reasoning(json::object& out, const json::object& request,
                     const std::optional<app_config::CodexChatReasoningConfig>& style) {
  const auto* reasoning = request.if_contains("reasoning");
  const json::value* effort = nullptr;
  if (reasoning && reasoning->is_object()) effort = reasoning->get_object().if_contains("effort");

  // Without a configured style the effort is copied untranslated, and just for models that
  // effort_model recognises.
  if (!style) {
    const auto* model = request.if_contains("model");
    const std::string lower =
        model && model->is_string() ? unicode_lower(model->get_string()) : std::string();
    if (effort && effort_model(lower)) out["reasoning_effort"] = *effort;
    return;
  }
  enum class State { Unspecified, Enabled, Disabled } st;
  if (effort && effort->is_string()) {
    const std::string word = text::ascii_lower(effort->get_string());
    st = word == "none" || word == "off" || word == "disabled" ? State::Disabled : State::Enabled;
  } else if (reasoning == nullptr) {
    st = State::Unspecified;
  } else {
    st = reasoning->is_null() ? State::Disabled : State::Enabled;
  }
  if (st == State::Unspecified) return;
  const bool thinking = style->supports_thinking.value_or(false);
  const bool supports_effort = style->supports_effort.value_or(false);
  const bool enabled = st == State::Enabled;
  // Either capability is enough to write the thinking switch, so an upstream marked with effort
  // support alone gets it too. A parameter name outside the three listed writes no switch.
  if (thinking || supports_effort) {
    const std::string param = text::ascii_lower(style->thinking_param.value_or("thinking"));
    if (param == "thinking") {
      out["thinking"] = json::object{{"type", enabled ? "enabled" : "disabled"}};
    } else if (param == "enable_thinking" || param == "reasoning_split") {
      out[param] = enabled;
    }
  }
  const std::string effort_param = text::ascii_lower(style->effort_param.value_or("reasoning_effort"));
  if (!enabled) {
    // Of the two effort parameters, the nested form is the one used to say "none"; with
    // reasoning_effort the member is left out.
    if (effort_param == "reasoning.effort") out["reasoning"] = json::object{{"effort", "none"}};
    return;
  }
  if (!supports_effort || effort == nullptr || !effort->is_string()) return;
  const std::string word = text::ascii_lower(effort->get_string());
  auto value = translate_effort(word, style->effort_value_mode.value_or("passthrough"));
  if (!value) return;
  if (effort_param == "reasoning_effort") {
    out["reasoning_effort"] = *value;
  } else if (effort_param == "reasoning.effort") {
    out["reasoning"] = json::object{{"effort", *value}};
  }
}

json::value convert_tool_choice(const json::value& choice, const ChatToolTable& table) {
  const auto* o = choice.if_object();
  // String choices such as "auto" have the same form in both APIs and pass through.
  if (o == nullptr) return choice;
  const std::string_view type = type_of(*o);
  // Chat nests the name: {"type":"custom","name":"f"} becomes
  // {"type":"function","function":{"name":"f"}}. Custom tools and tool search are also selected as
  // functions, matching how call_rule writes their calls.
  auto fn = [](std::string name) {
    return json::object{{"type", "function"}, {"function", json::object{{"name", std::move(name)}}}};
  };
  if (type == "function") {
    return fn(
        chat_name_for_call(table, string_member(*o, "name").value_or(""), string_member(*o, "namespace")));
  }
  if (type == "custom") return fn(std::string(string_member(*o, "name").value_or("")));
  if (type == "tool_search") return fn("tool_search");
  return choice;
}

void structured_output(json::object& out, const json::object& request, bool json_schema_supported) {
  // A response_format copied from the request takes precedence over text.format, which is why the
  // key copy has to come before this step.
  if (out.contains("response_format")) return;
  const auto* text = request.if_contains("text");
  if (text == nullptr || !text->is_object()) return;
  const auto* format = text->get_object().if_contains("format");
  if (format == nullptr || !format->is_object()) return;
  const auto& f = format->get_object();
  if (string_member(f, "type") != "json_schema") return;
  auto name = string_member(f, "name");
  const auto* schema = f.if_contains("schema");
  const auto* strict = f.if_contains("strict");
  json::object candidate;
  candidate["type"] = "json_schema";
  // Missing parts get defaults: a blank or absent name becomes codex_output_schema, an absent
  // schema accepts any object, and a strict that is not a boolean counts as false.
  candidate["json_schema"] =
      json::object{{"name", name && !is_blank(*name) ? *name : std::string_view("codex_output_schema")},
                   {"schema", schema ? *schema : json::value(json::object{{"type", "object"}})},
                   {"strict", strict && strict->is_bool() ? strict->get_bool() : false}};
  if (json_schema_supported) {
    out["response_format"] = std::move(candidate);
    return;
  }
  // Fallback for upstreams without json_schema: ask for plain JSON mode and state the schema in
  // the system prompt instead.
  out["response_format"] = json::object{{"type", "json_object"}};
  std::string schema_text = json_canonical::write_canonical(candidate.at("json_schema").at("schema"));
  if (schema_text.empty()) schema_text = "{}";
  std::string instruction(kJsonOnlyInstruction);
  instruction += schema_text;
  // Needs messages to be an array already, which chat_request_of guarantees by writing it first.
  // Merging has put any system text at the front, so checking the first message is enough to
  // extend it rather than add a second one.
  auto& messages = out["messages"].as_array();
  if (!messages.empty()) {
    if (auto* first = messages.front().if_object(); first && string_member(*first, "role") == "system") {
      if (auto* content = first->if_contains("content")) {
        if (content->is_string()) {
          auto& s = content->get_string();
          if (s.empty()) {
            s = instruction;
          } else {
            s.append("\n\n");
            s.append(instruction);
          }
          return;
        }
        if (content->is_array()) {
          content->get_array().push_back(json::object{{"type", "text"}, {"text", instruction}});
          return;
        }
      }
    }
  }
  messages.insert(messages.begin(), json::object{{"role", "system"}, {"content", std::move(instruction)}});
}

}  // namespace

// Developer counts as system, and an unknown or empty role falls back to user, so the result is
// one of four Chat roles. The returned views point at literals and outlive the argument.
std::string_view chat_role(std::string_view role) {
  if (role == "assistant") return "assistant";
  if (role == "tool") return "tool";
  if (role == "system" || role == "developer") return "system";
  return "user";
}

std::optional<std::string> reasoning_item_text(const json::object& item) {
  // The first non-empty string wins in this order, so summary is read only if none of the three
  // keys gives text.
  for (std::string_view key : {"reasoning_content", "content", "text"}) {
    if (auto s = string_member(item, key); s && !s->empty()) return std::string(*s);
  }
  const auto* summary = item.if_contains("summary");
  if (summary && summary->is_array()) {
    std::string joined;
    for (const auto& element : summary->get_array()) {
      std::string_view text;
      if (const auto* o = element.if_object()) {
        // A text member is preferred even when empty; content is consulted only if text is not
        // available.
        if (auto t = string_member(*o, "text")) {
          text = *t;
        } else if (auto c = string_member(*o, "content")) {
          text = *c;
        }
      } else if (element.is_string()) {
        text = element.get_string();
      }
      if (text.empty()) continue;
      if (!joined.empty()) joined += "\n\n";
      joined += text;
    }
    if (!joined.empty()) return joined;
  }
  if (summary && summary->is_string() && !summary->get_string().empty())
    return std::string(summary->get_string());
  return std::nullopt;
}

// Converts Responses content parts. The result is a part array if image, audio or file parts were
// kept, otherwise one string: texts "a" and "b" give "a\nb", and an empty array gives "". Parts of
// unknown or missing type are dropped.
json::value content_part_to_chat(const json::value& content) {
  const auto* parts = content.if_array();
  if (parts == nullptr) return json::value(content, json::storage_ptr());
  json::array out;
  bool media = false;
  for (const auto& element : *parts) {
    const auto* part = element.if_object();
    if (part == nullptr) continue;
    auto type = string_member(*part, "type");
    if (!type) continue;
    if (*type == "text" || *type == "input_text" || *type == "output_text") {
      if (auto t = string_member(*part, "text"); t && !t->empty())
        out.push_back(json::object{{"type", "text"}, {"text", *t}});
    } else if (*type == "refusal") {
      if (auto t = string_member(*part, "refusal"); t && !t->empty())
        out.push_back(json::object{{"type", "text"}, {"text", *t}});
    } else if (*type == "input_image") {
      const auto* url = part->if_contains("image_url");
      if (url == nullptr) continue;
      json::value image;
      // Chat expects image_url to be an object, so a bare URL string is wrapped and an existing
      // object is kept with its other members.
      if (url->is_object()) {
        image = *url;
      } else if (url->is_string()) {
        image = json::object{{"url", url->get_string()}};
      } else {
        image = json::object{{"url", ""}};
      }
      out.push_back(json::object{{"type", "image_url"}, {"image_url", std::move(image)}});
      media = true;
    } else if (*type == "input_audio") {
      if (const auto* audio = part->if_contains("input_audio")) {
        out.push_back(json::object{{"type", "input_audio"}, {"input_audio", *audio}});
        media = true;
      }
    } else if (*type == "input_file") {
      if (auto file = tool_media::file_payload(*part)) {
        out.push_back(json::object{{"type", "file"}, {"file", std::move(*file)}});
        media = true;
      }
    }
  }
  if (media) return out;
  std::string joined;
  bool first = true;
  // Without media, `out` holds nothing but text parts, so reading "text" from each of them cannot
  // fail.
  for (const auto& part : out) {
    if (!first) joined += '\n';
    first = false;
    joined += part.at("text").as_string();
  }
  return json::value(std::move(joined));
}

void input_items_to_messages(ChatInputState& state, const json::value& value) {
  const auto* item = value.if_object();
  if (item == nullptr) {
    no_message_rule(state);
    return;
  }
  const bool has_message_shape = item->contains("role") || item->contains("content");
  const auto* type_v = item->if_contains("type");
  // Without a string type the shape decides: an item with role or content is treated as a message.
  if (type_v == nullptr || !type_v->is_string()) {
    if (has_message_shape) {
      message_rule(state, *item);
    } else {
      no_message_rule(state);
    }
    return;
  }
  const std::string_view type = type_v->get_string();
  if (type == "message") {
    if (has_message_shape) {
      message_rule(state, *item);
    } else {
      no_message_rule(state);
    }
  } else if (type == "reasoning") {
    // Reasoning is stored without a flush, so it does not break a run of calls: call A, reasoning,
    // call B still become one assistant message carrying that text.
    if (auto text = reasoning_item_text(*item)) append_reasoning(state, *text, false);
  } else if (type == "input_text" || type == "input_file" || type == "input_image" || type == "input_audio") {
    bare_content_rule(state, *item);
  } else if (type == "compaction") {
    compaction_rule(state, *item);
  } else if (type == "function_call" || type == "custom_tool_call" || type == "tool_search_call") {
    call_rule(state, *item, type);
  } else if (type == "function_call_output") {
    tool_output_rule(state, *item);
  } else if (type == "custom_tool_call_output" || type == "tool_search_output") {
    whole_item_output_rule(state, *item);
  } else if (type == "additional_tools" || type == "compaction_trigger") {
    // Returns without no_message_rule, so these items leave queued calls waiting and do not split
    // them.
    return;
  } else {
    // An unknown type is reported, but its content is still kept as a message if it has the shape
    // of one.
    report_dropped_typed_item("Codex/Chat", type, *item);
    if (has_message_shape) {
      message_rule(state, *item);
    } else {
      no_message_rule(state);
    }
  }
}

void finish_input(ChatInputState& state) {
  // Ends the walk in the same order as elsewhere: media of earlier results, then the calls still
  // queued. Those calls take any pending reasoning, so the last step matters when no calls were
  // left; it then goes to the open assistant or is dropped.
  flush_media(state);
  flush_tool_calls(state);
  attach_reasoning_to_open_assistant(state);
}

// For callers that do not need the tool table afterwards; it is built into a local and discarded.
ProxyResult<json::object> responses_to_chat_request(
    const json::value& request, const std::optional<app_config::CodexChatReasoningConfig>& style,
    bool json_schema_supported) {
  ChatToolTable tools;
  return responses_to_chat_request(request, style, json_schema_supported, tools);
}

namespace {

// The Chat body of a request whose tool table is built; the body's nodes go in `storage`.
// `move_tools`: the table's definitions are in `storage` and move into the body.
json::object chat_request_of(const json::object* request,
                             const std::optional<app_config::CodexChatReasoningConfig>& style,
                             bool json_schema_supported, ChatToolTable& table,
                             const json::storage_ptr& storage, bool move_tools) {
  json::object out(storage);
  if (request == nullptr) {
    // A request that is not an object gives a body with just an empty messages array, and the
    // table is left alone.
    out["messages"] = json::array();
    return out;
  }
  if (const auto* model = request->if_contains("model")) out["model"] = *model;

  // The messages are built in the body's storage: they move into it whole.
  ChatInputState state{json::array(storage), json::array(storage), json::array(storage),
                       std::nullopt,         std::nullopt,         &table};
  if (const auto* instructions = request->if_contains("instructions")) {
    // Pushed ahead of the input, so the instructions come first when system texts are merged.
    std::string system = instruction_text(*instructions);
    if (!system.empty())
      state.messages.push_back(json::object{{"role", "system"}, {"content", std::move(system)}});
  }
  const auto* input = request->if_contains("input");
  if (input) {
    if (input->is_string()) {
      state.messages.push_back(json::object{{"role", "user"}, {"content", input->get_string()}});
    } else if (const auto* items = input->if_array()) {
      for (const auto& item : *items) input_items_to_messages(state, item);
    } else if (input->is_object()) {
      input_items_to_messages(state, *input);
    }
    // Null, numeric and boolean inputs produce no messages and leave nothing queued, so they need
    // no final flush.
    if (input->is_array() || input->is_object() || input->is_string()) finish_input(state);
  }
  // For styles with thinking or effort support, an assistant message with tool calls but no
  // reasoning gets a placeholder, so that each such message goes out with a non-blank
  // reasoning_content.
  if (input && style &&
      (style->supports_thinking.value_or(false) || style->supports_effort.value_or(false))) {
    for (auto& value : state.messages) {
      auto* message = value.if_object();
      if (message == nullptr || string_member(*message, "role") != "assistant") continue;
      const auto* calls = message->if_contains("tool_calls");
      if (calls == nullptr || !calls->is_array() || calls->get_array().empty() ||
          has_reasoning_text(*message))
        continue;
      (*message)["reasoning_content"] = "tool call";
    }
  }
  // Merging shifts positions, so it has to wait until the walk is over and open_assistant is no
  // longer used as an index.
  out["messages"] = merge_system_messages(std::move(state.messages));

  const bool o_series = is_o_series(request->if_contains("model"));
  // Later limits overwrite earlier ones on the same key. With max_output_tokens 100 and max_tokens
  // 200, "o3" gets max_completion_tokens 200 and other models get max_tokens 200. An explicit
  // max_completion_tokens is written last under its own name, and may stand beside max_tokens.
  if (const auto* v = request->if_contains("max_output_tokens"))
    out[o_series ? "max_completion_tokens" : "max_tokens"] = *v;
  if (const auto* v = request->if_contains("max_tokens"))
    out[o_series ? "max_completion_tokens" : "max_tokens"] = *v;
  if (const auto* v = request->if_contains("max_completion_tokens")) out["max_completion_tokens"] = *v;
  for (std::string_view key : {"temperature", "top_p", "stream"}) {
    if (const auto* v = request->if_contains(key)) out[key] = *v;
  }
  write_reasoning(out, *request, style);
  if (!table.tools.empty()) {
    json::array tools(storage);
    tools.reserve(table.tools.size());
    if (move_tools) {
      for (auto& tool : table.tools) tools.push_back(std::move(tool));
    } else {
      for (const auto& tool : table.tools) tools.push_back(tool);
    }
    out["tools"] = std::move(tools);
  }
  // The definitions now belong to the body, so the table drops the emptied entries and its hold on
  // the storage. The rest of the table must survive, as convert_tool_choice below looks names up
  // in it.
  if (move_tools) {
    table.tools.clear();
    table.storage = {};
  }
  if (const auto* choice = request->if_contains("tool_choice"))
    out["tool_choice"] = convert_tool_choice(*choice, table);
  for (auto key : kCopiedKeys) {
    if (const auto* v = request->if_contains(key)) out[key] = *v;
  }
  structured_output(out, *request, json_schema_supported);
  // Runs after the key copy, which could otherwise bring parallel_tool_calls back. Neither member
  // has a meaning without tools; stable_erase keeps the order of the remaining members.
  if (!out.contains("tools")) {
    out.stable_erase("tool_choice");
    out.stable_erase("parallel_tool_calls");
  }
  // A streamed Chat reply reports token usage only if include_usage is set. It is forced to true
  // while other members of an existing options object are kept; options that are not an object are
  // replaced.
  if (const auto* stream = out.if_contains("stream"); stream && stream->is_bool() && stream->get_bool()) {
    if (auto* options = out.if_contains("stream_options"); options && options->is_object()) {
      options->get_object()["include_usage"] = true;
    } else {
      out["stream_options"] = json::object{{"include_usage", true}};
    }
  }
  return out;
}

}  // namespace

ProxyResult<json::object> responses_to_chat_request(
    const json::value& request, const std::optional<app_config::CodexChatReasoningConfig>& style,
    bool json_schema_supported, ChatToolTable& table) {
  // The caller's table is replaced only for an object request. The request is const here, so the
  // body gets default storage and copies of the definitions, and the table stays complete for
  // later use.
  if (request.is_object()) table = drop_hosted_tools(request);
  return chat_request_of(request.if_object(), style, json_schema_supported, table, {}, false);
}

ProxyResult<json::object> take_chat_request(json::value& request,
                                            const std::optional<app_config::CodexChatReasoningConfig>& style,
                                            bool json_schema_supported, ChatToolTable& table) {
  // The body shares the request's storage, which lets tool definitions move rather than be copied.
  // Holding the pointer here keeps a counted resource alive while the body is built.
  const json::storage_ptr storage = request.storage();
  const bool object = request.is_object();
  // Takes the request by mutable reference, so callers should not rely on its tools afterwards.
  // The table handed back no longer contains the definitions, unlike the one from
  // responses_to_chat_request.
  if (object) table = take_tool_table(request, storage);
  return chat_request_of(request.if_object(), style, json_schema_supported, table, storage, object);
}

}  // namespace larkspan::proxy::convert
