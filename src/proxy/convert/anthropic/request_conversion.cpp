/*
 * Builds an Anthropic Messages body from a Responses request in one pass. The messages come first:
 * they are assembled, stripped of unpaired tool calls and results, given a leading user turn and
 * trimmed at the end. Their final shape then decides, together with the model and effort word,
 * whether thinking can be on, and that decision governs sampling and forced tool choice. Tools are
 * taken out of the request early, because the message assembly needs their table, and converted
 * last. Empty conversations and tool choices the model cannot honor end in an invalid-request
 * error.
 */
#include "proxy/convert/anthropic/request_conversion.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <set>
#include <vector>

#include "base/support/json_arena.hpp"
#include "base/support/text.hpp"
#include "proxy/convert/anthropic/message_assembly.hpp"
#include "proxy/convert/anthropic/system_text.hpp"
#include "proxy/convert/anthropic/thinking_optimizer.hpp"
#include "proxy/convert/anthropic/tool_schema.hpp"
#include "proxy/convert/json_members.hpp"
#include "proxy/convert/responses_tools.hpp"
#include "proxy/core/notices.hpp"

namespace larkspan::proxy::anthropic {

namespace json = boost::json;

namespace {

// Models whose thinking stays adaptive even when the request names no effort; an "off" word or an
// incompatible history can still disable it, unless the model is also in the next list.
constexpr std::array<std::string_view, 5> kAdaptiveRequiredModels = {"fable-5", "mythos-5", "mythos-preview",
                                                                     "sonnet-5", "opus-5"};
// Keep this a subset of kAdaptiveRequiredModels: the decision code looks at it inside the branch
// for required models, so a name listed here alone would not be forced to adaptive.
constexpr std::array<std::string_view, 2> kAdaptiveOnlyModels = {"fable-5", "mythos-5"};
// Models that get the "xhigh" effort as it is; for others output_config_effort turns it into
// "max".
constexpr std::array<std::string_view, 6> kXhighEffortModels = {"fable-5",  "mythos-5", "opus-5",
                                                                "opus-4-8", "opus-4-7", "sonnet-5"};
constexpr std::string_view kEmptyMessages = "cannot convert Codex request: empty messages";

using json_members::string_member_or_empty;

std::string_view role_of(const json::value& message) {
  const auto* o = message.if_object();
  return o ? string_member_or_empty(*o, "role") : std::string_view{};
}

json::array* content_array(json::value& message) {
  auto* o = message.if_object();
  if (!o) return nullptr;
  auto* c = o->if_contains("content");
  return c ? c->if_array() : nullptr;
}

const json::array* content_array(const json::value& message) {
  const auto* o = message.if_object();
  if (!o) return nullptr;
  const auto* c = o->if_contains("content");
  return c ? c->if_array() : nullptr;
}

// Gives an empty view for a non-object block, so a match with a non-empty type name also proves
// that get_object() may be called on it.
std::string_view type_of(const json::value& block) {
  const auto* o = block.if_object();
  return o ? string_member_or_empty(*o, "type") : std::string_view{};
}

/// The ids of the blocks of one type (`id_key` member, empty when not a string).
std::vector<std::string_view> block_ids(const json::value& message, std::string_view type,
                                        std::string_view id_key) {
  // The views point into the message, so they must be used before its content is moved or changed.
  std::vector<std::string_view> ids;
  if (const auto* content = content_array(message))
    for (const auto& block : *content)
      if (type_of(block) == type) ids.push_back(string_member_or_empty(block.get_object(), id_key));
  return ids;
}

// An empty list passes; repair_tool_pairing relies on its own set comparison to reject a call
// without results.
bool unique_and_non_empty(const std::vector<std::string_view>& ids) {
  std::set<std::string_view> seen;
  for (auto id : ids)
    if (id.empty() || !seen.insert(id).second) return false;
  return true;
}

// True just for an empty content array. A message with string content or no content member is not
// counted as empty and is kept.
bool is_empty_content(const json::value& message) {
  const auto* content = content_array(message);
  return content && content->empty();
}

void drop_tool_results(json::value& message) {
  auto* content = content_array(message);
  if (!content) return;
  json::array kept;
  for (auto& block : *content)
    if (type_of(block) != "tool_result") kept.push_back(std::move(block));
  *content = std::move(kept);
}

/// Drops tool calls without matching results and results without their calls.
json::array repair_tool_pairing(json::array messages) {
  // Each assistant message with tool calls is judged together with the message after it. Either
  // both are kept whole, or the assistant message is dropped with all its blocks, text included,
  // and the user message after it loses its tool results.
  json::array out;
  std::size_t i = 0;
  while (i < messages.size()) {
    auto& message = messages[i];
    const bool assistant = message.is_object() && role_of(message) == "assistant";
    auto uses = assistant ? block_ids(message, "tool_use", "id") : std::vector<std::string_view>{};
    if (!uses.empty()) {
      // Points into `messages`, which is not resized in this loop, so the pointer holds until the
      // element is moved out.
      json::value* next =
          i + 1 < messages.size() && messages[i + 1].is_object() && role_of(messages[i + 1]) == "user"
              ? &messages[i + 1]
              : nullptr;
      auto results = next ? block_ids(*next, "tool_result", "tool_use_id") : std::vector<std::string_view>{};
      bool matched = next && unique_and_non_empty(uses) && unique_and_non_empty(results);
      if (matched) {
        // Sets make the order of results irrelevant: calls {a, b} match results {b, a}, but not
        // {a} or {a, b, c}. The duplicate check above is needed because a set would hide a
        // repeated id.
        std::set<std::string_view> a(uses.begin(), uses.end()), b(results.begin(), results.end());
        matched = a == b;
      }
      if (matched) {
        out.push_back(std::move(message));
        out.push_back(std::move(*next));
        i += 2;
      } else if (next) {
        // With calls {a, b} and the single result a, nothing of the pair's tool traffic survives;
        // other blocks of the user message, such as text, still go out.
        drop_tool_results(*next);
        if (!is_empty_content(*next)) out.push_back(std::move(*next));
        i += 2;
      } else {
        // Steps over the assistant message alone, so that whatever follows, perhaps another
        // assistant message with calls, gets its own turn in the loop.
        i += 1;
      }
      continue;
    }
    // A user message that answers an assistant's calls is consumed together with it above, so
    // results found here have no calls directly before them.
    if (role_of(message) == "user") drop_tool_results(message);
    if (!is_empty_content(message)) out.push_back(std::move(message));
    i += 1;
  }
  return out;
}

void remove_empty_messages(json::array& messages) {
  json::array kept;
  for (auto& m : messages)
    if (!is_empty_content(m)) kept.push_back(std::move(m));
  messages = std::move(kept);
}

/// Shortens the trailing white space of a final assistant text block.
void trim_final_assistant_text(json::array& messages) {
  // Anthropic rejects a request whose last assistant message ends in white space, so a trailing
  // assistant text block is cut back. Earlier messages are left as they are.
  if (messages.empty() || role_of(messages.back()) != "assistant") return;
  auto* content = content_array(messages.back());
  if (!content || content->empty() || type_of(content->back()) != "text") return;
  auto& block = content->back().get_object();
  auto* t = block.if_contains("text");
  if (!t || !t->is_string()) return;
  const std::string_view full = t->get_string();
  const std::string_view trimmed = text::trim(full);
  // Removing a blank block can leave the content array empty, which is why the caller runs
  // remove_empty_messages again afterwards.
  if (trimmed.empty()) {
    content->pop_back();
    return;
  }
  // `trimmed` is a view into `full`, so the pointer difference is the length of the leading white
  // space, which is kept. For " hi  " that is 1 + 2 = 3, leaving " hi". The new string is built
  // before the assignment replaces the characters `full` points to.
  const std::size_t keep = static_cast<std::size_t>(trimmed.data() - full.data()) + trimmed.size();
  if (keep < full.size()) *t = json::string(full.substr(0, keep));
}

// Tells whether thinking may be on for this history. A final user message without tool results
// starts a fresh turn and qualifies. One with results continues the assistant's turn, and
// Anthropic then expects that turn to carry its thinking blocks.
bool thinking_compatible_history(const json::array& messages) {
  if (messages.empty() || role_of(messages.back()) != "user") return false;
  std::vector<std::string_view> result_ids;
  if (const auto* content = content_array(messages.back())) {
    for (const auto& block : *content) {
      if (type_of(block) != "tool_result") continue;
      const auto* id = block.get_object().if_contains("tool_use_id");
      if (!id || !id->is_string() || id->get_string().empty()) return false;
      result_ids.push_back(id->get_string());
    }
  }
  if (result_ids.empty()) return true;
  // With a single message this is the user message itself, so the role test below fails and the
  // history counts as incompatible.
  const auto& previous = messages.size() < 2 ? messages.front() : messages[messages.size() - 2];
  if (role_of(previous) != "assistant") return false;
  const auto* content = content_array(previous);
  if (!content) return false;
  bool has_thinking = false;
  std::set<std::string_view> use_ids;
  for (const auto& block : *content) {
    const auto t = type_of(block);
    if (t == "thinking" || t == "redacted_thinking") has_thinking = true;
    if (t == "tool_use")
      if (const auto* id = block.get_object().if_contains("id"); id && id->is_string())
        use_ids.insert(id->get_string());
  }
  if (!has_thinking) return false;
  return std::all_of(result_ids.begin(), result_ids.end(), [&](auto id) { return use_ids.contains(id); });
}

// Token budgets for models without adaptive thinking. An "off" word or an unknown word gives 0,
// which is below the minimum tested later and so never enables thinking.
std::uint64_t thinking_budget(std::string_view effort) {
  if (effort == "minimal" || effort == "low") return 2048;
  if (effort == "medium") return 8192;
  if (effort == "high") return 16384;
  if (effort == "xhigh" || effort == "max") return 24576;
  return 0;
}

bool is_thinking_off_word(std::string_view effort) {
  return effort == "off" || effort == "disabled" || effort == "none";
}

// Zero counts as unusable, like a negative or non-integer value, so the caller falls back to its
// default limit.
std::optional<std::uint64_t> positive_integer(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64() && v->get_uint64() > 0) return v->get_uint64();
  if (v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// None leaves `thinking` out of the body, whereas Disabled states it explicitly. Enabled carries a
// token budget; Adaptive carries an effort in output_config where one is known.
enum class Decision { None, Disabled, Adaptive, Enabled };

/// Notes on the table's entry of a prepared tool whether it goes inside the arguments envelope.
void mark_arguments_envelope(convert::ChatToolTable& tools, const json::value& tool) {
  const auto* t = tool.if_object();
  const auto* f = t ? t->if_contains("function") : nullptr;
  const auto* function = f ? f->if_object() : nullptr;
  const auto* name = function ? function->if_contains("name") : nullptr;
  const auto* parameters = function ? function->if_contains("parameters") : nullptr;
  if (!name || !name->is_string() || !parameters || !tool_schema::needs_arguments_envelope(*parameters))
    return;
  if (auto it = tools.entries.find(std::string_view(name->get_string())); it != tools.entries.end())
    it->second.arguments_envelope = true;
}

// Maps a Responses tool choice to an Anthropic one: "required" becomes "any", and an unrecognized
// word or shape becomes "auto" instead of an error.
json::object tool_choice_of(const json::value& choice, const convert::ChatToolTable& tools) {
  auto simple = [](std::string_view type) { return json::object{{"type", type}}; };
  if (const auto* s = choice.if_string()) {
    if (*s == "none") return simple("none");
    if (*s == "required") return simple("any");
    return simple("auto");
  }
  const auto* o = choice.if_object();
  if (!o) return simple("auto");
  const auto type = string_member_or_empty(*o, "type");
  if (type == "custom") return json::object{{"type", "tool"}, {"name", string_member_or_empty(*o, "name")}};
  if (type == "tool_search") return json::object{{"type", "tool"}, {"name", "tool_search"}};
  if (type == "function") {
    const auto* ns = o->if_contains("namespace");
    const std::string_view plain = string_member_or_empty(*o, "name");
    // A namespaced function is looked up in the tool table, so that the choice names the tool as
    // it was declared upstream and not by its bare name.
    std::string name = ns && ns->is_string() ? convert::chat_name_for_call(tools, plain, ns->get_string())
                                             : std::string(plain);
    return json::object{{"type", "tool"}, {"name", std::move(name)}};
  }
  return simple("auto");
}

void copy_sampling(json::object& body, const json::object& request) {
  if (const auto* t = request.if_contains("temperature")) body["temperature"] = *t;
  if (const auto* p = request.if_contains("top_p")) body["top_p"] = *p;
}

}  // namespace

// Accepts the word in any case and with surrounding blanks. An "off" word and an unknown word both
// give nullopt, so callers that must tell them apart use is_thinking_off_word as well.
std::optional<std::string_view> output_config_effort(std::string_view effort, std::string_view model) {
  const std::string word = text::ascii_lower(text::trim(effort));
  if (word == "minimal" || word == "low") return "low";
  if (word == "medium") return "medium";
  if (word == "high") return "high";
  if (word == "xhigh") return thinking_optimizer::model_matches(model, kXhighEffortModels) ? "xhigh" : "max";
  if (word == "max") return "max";
  return std::nullopt;
}

ProxyResult<AnthropicRequest> anthropic_request_from_responses(json::value request_value,
                                                               std::uint64_t default_max_tokens) {
  // Lets the reference below bind to something before the type check; for a non-object value the
  // function returns before reading it.
  const json::object empty;
  const json::object& request = request_value.is_object() ? request_value.get_object() : empty;
  if (!request_value.is_object())
    return error::fail(ProxyError::invalid_request(std::string(kEmptyMessages)));

  AnthropicRequest out;
  // The request is ours: its tool definitions move into the table, and from there into the
  // body, all in the request's storage.
  const json::storage_ptr storage = request_value.storage();
  // Must run before the messages are assembled, since responses_to_anthropic_messages reads the
  // table.
  out.tools = convert::take_tool_table(request_value, storage);
  json::object body(storage);

  const auto* model_value = request.if_contains("model");
  // A view into the request, valid because `request_value` lives until the function returns. It is
  // empty when the model is missing or not a string, and the body then has no model member.
  const std::string_view model =
      model_value && model_value->is_string() ? std::string_view(model_value->get_string()) : "";
  if (model_value && model_value->is_string()) body["model"] = model;

  const auto* input = request.if_contains("input");
  if (auto system = system_text(request.if_contains("instructions"), input))
    body["system"] = std::move(*system);

  json::array messages;
  if (input && input->is_string()) {
    // Blank text adds no message, so the request fails below as an empty conversation.
    if (!text::trim(input->get_string()).empty())
      messages.push_back(json::object{
          {"role", "user"},
          {"content", json::array{json::object{{"type", "text"}, {"text", input->get_string()}}}}});
  } else if (input && input->is_array()) {
    auto built = responses_to_anthropic_messages(input->get_array(), out.tools);
    if (!built) return std::unexpected(std::move(built.error()));
    messages = std::move(*built);
  }

  // Repair comes before the check of the first message, because it can drop the opening messages
  // and so change which role the conversation starts with.
  messages = repair_tool_pairing(std::move(messages));
  remove_empty_messages(messages);
  if (messages.empty()) return error::fail(ProxyError::invalid_request(std::string(kEmptyMessages)));
  if (role_of(messages.front()) != "user" || !messages.front().is_object())
    messages.insert(
        messages.begin(),
        json::object{{"role", "user"},
                     {"content", json::array{json::object{{"type", "text"},
                                                          {"text", "(continuing the conversation)"}}}}});
  trim_final_assistant_text(messages);
  remove_empty_messages(messages);
  if (messages.empty()) return error::fail(ProxyError::invalid_request(std::string(kEmptyMessages)));
  // Worked out after trimming, since dropping a blank final assistant message can leave a user
  // message last, and before the messages are moved into the body.
  const bool compatible = thinking_compatible_history(messages);
  body["messages"] = std::move(messages);

  // Thinking decision.
  std::optional<std::string> effort;
  if (const auto* reasoning = request.if_contains("reasoning"); reasoning && reasoning->is_object())
    if (const auto* e = reasoning->get_object().if_contains("effort"); e && e->is_string())
      effort = text::ascii_lower(text::trim(e->get_string()));
  const bool adaptive = thinking_optimizer::supports_adaptive_thinking(model);
  const bool required = thinking_optimizer::model_matches(model, kAdaptiveRequiredModels);
  const bool only = thinking_optimizer::model_matches(model, kAdaptiveOnlyModels);
  const bool off = effort && is_thinking_off_word(*effort);
  const std::uint64_t budget = effort ? thinking_budget(*effort) : 0;
  const auto output_effort = effort ? output_config_effort(*effort, model) : std::nullopt;
  const std::uint64_t max_tokens =
      positive_integer(request.if_contains("max_output_tokens")).value_or(default_max_tokens);
  // Half of the output limit is kept for the answer, as Anthropic counts thinking tokens against
  // max_tokens. "high" with a limit of 8192 gives min(16384, 4096) = 4096; "low" with 2000 gives
  // 1000, which is under the 1024 Anthropic requires, so thinking is not enabled.
  const std::uint64_t enabled_budget = std::min(budget, max_tokens / 2);

  Decision decision = Decision::None;
  if (!adaptive) {
    if (compatible && off)
      decision = Decision::Disabled;
    else if (compatible && enabled_budget >= 1024)
      decision = Decision::Enabled;
  } else if (required) {
    // An adaptive-only model ignores both the history and an "off" word here; the latter is turned
    // into the lowest effort further down.
    if (only)
      decision = Decision::Adaptive;
    else if (!compatible || off)
      decision = Decision::Disabled;
    else
      decision = Decision::Adaptive;
  } else if (effort) {
    // Here thinking is optional, so without an effort word the decision stays None. An
    // incompatible history turns a recognized effort into an explicit Disabled.
    if (!compatible)
      decision = output_effort ? Decision::Disabled : Decision::None;
    else if (off)
      decision = Decision::Disabled;
    else if (output_effort)
      decision = Decision::Adaptive;
  }

  if (decision == Decision::Adaptive) {
    body["thinking"] = json::object{{"type", "adaptive"}};
    if (effort && output_effort)
      body["output_config"] = json::object{{"effort", *output_effort}};
    else if (only && off)
      body["output_config"] = json::object{{"effort", "low"}};
  } else if (decision == Decision::Disabled) {
    body["thinking"] = json::object{{"type", "disabled"}};
  }
  const bool thinking_on = decision == Decision::Adaptive || decision == Decision::Enabled;
  body["max_tokens"] = max_tokens;
  if (decision == Decision::Enabled)
    body["thinking"] = json::object{{"type", "enabled"}, {"budget_tokens", enabled_budget}};
  // Anthropic restricts temperature and top_p while thinking is on, so they are left out then.
  if (!thinking_on) copy_sampling(body, request);
  if (const auto* stream = request.if_contains("stream")) body["stream"] = *stream;

  if (const auto* text_value = request.if_contains("text"); text_value && text_value->is_object()) {
    if (const auto* format = text_value->get_object().if_contains("format"); format && format->is_object()) {
      if (string_member_or_empty(format->get_object(), "type") == "json_schema") {
        // The conversion goes on without the schema; the log line and the notice are the signs
        // that the output is unconstrained.
        spdlog::warn(
            "[Codex→Anthropic] dropping text.format json_schema: Anthropic Messages has no structured output "
            "parameter");
        std::optional<std::string> notice_model;
        if (model_value && model_value->is_string()) notice_model = std::string(model);
        notices::push_notice("structured_output_dropped", std::nullopt, std::move(notice_model),
                             notices::NoticeSeverity::Warning, std::string("anthropic"));
      }
    }
  }

  json::array anthropic_tools(storage);
  // Marking reads each tool's parameters, so it has to come before the loop below moves the tools
  // away.
  for (auto& tool : out.tools.tools) mark_arguments_envelope(out.tools, tool);
  for (auto& tool : out.tools.tools)
    if (auto converted = anthropic_tool_from_chat(std::move(tool)))
      anthropic_tools.push_back(std::move(*converted));
  // The reply converters read what each name stands for, never the definitions.
  out.tools.tools.clear();
  out.tools.storage = {};
  // Without tools the body ends here, so neither tool_choice nor the parallel-call setting is
  // carried over.
  if (anthropic_tools.empty()) {
    json_arena::replace(out.body, json::value(std::move(body)));
    return out;
  }
  body["tools"] = std::move(anthropic_tools);

  if (const auto* choice = request.if_contains("tool_choice")) {
    json::object anthropic_choice = tool_choice_of(*choice, out.tools);
    const auto type = string_member_or_empty(anthropic_choice, "type");
    // Anthropic does not accept a forced tool together with thinking. The forced choice wins:
    // thinking is disabled, the effort goes with it, and the sampling members held back earlier
    // are copied after all. An adaptive-only model cannot make that trade, so its request fails.
    if (thinking_on && (type == "tool" || type == "any")) {
      if (only)
        return error::fail(ProxyError::invalid_request(
            "Anthropic model requires adaptive thinking and cannot honor a forced tool_choice"));
      body["thinking"] = json::object{{"type", "disabled"}};
      body.stable_erase("output_config");
      copy_sampling(body, request);
    }
    body["tool_choice"] = std::move(anthropic_choice);
  }
  if (const auto* parallel = request.if_contains("parallel_tool_calls");
      parallel && parallel->is_bool() && !parallel->get_bool()) {
    // Anthropic keeps this switch inside tool_choice, so a request without one gets "auto", the
    // default behavior, to hold it.
    if (!body.contains("tool_choice")) body["tool_choice"] = json::object{{"type", "auto"}};
    if (auto* c = body.if_contains("tool_choice"); c && c->is_object())
      c->get_object()["disable_parallel_tool_use"] = true;
  }
  // The body stays in the request's storage: an assignment would copy it out node by node.
  json_arena::replace(out.body, json::value(std::move(body)));
  return out;
}

}  // namespace larkspan::proxy::anthropic
