/*
 * Describes the expected shape of a model entry as a tree of immutable rule nodes and walks JSON
 * values against it, gathering messages instead of stopping at the first failure. The builder
 * functions assemble the tree once; `validate` then descends through value and rule in step,
 * extending a slash-separated path as it goes. `model_info_errors` runs that walk per entry, adds
 * one either-or test that the rule kinds cannot express, and joins path and message into lines.
 * `summarize_model_info_errors` depends on that line format, because it reads the depth from the
 * slashes before the first ": ".
 */
#include "proxy/model_routing/model_info_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/support/json_text.hpp"

namespace larkspan::proxy::model_routing {

namespace json = boost::json;

namespace {

// Declared ahead because `Member` points to a rule while `Rule` holds a vector of members; a
// shared_ptr may name a type that is still incomplete.
struct Rule;
using RulePtr = std::shared_ptr<const Rule>;

// One known key of an object rule. The key is a view, so its text must outlive the rule tree; the
// string literals used below do.
struct Member {
  std::string_view key;
  // Concerns presence only: a required key that is present with null still fails unless its rule
  // is nullable.
  bool required = false;
  RulePtr rule;
};

// One node of the schema tree. `kind` decides which of the other fields `validate` reads, and the
// nodes are const once built, so they can be shared.
struct Rule {
  enum class Kind {
    Text,
    NonEmptyText,
    Boolean,
    Integer,
    Int32,
    OneOf,
    Array,
    Object,
    Nullable,
    AnyObject
  } kind;
  std::vector<std::string_view> choices;  // OneOf
  RulePtr inner;                          // Array, Nullable
  std::vector<Member> members;            // Object
};

// The braces fill the fields in declaration order (kind, choices, inner, members), here and in the
// builders below, so reordering the fields of `Rule` means changing each of them.
RulePtr make(Rule::Kind kind) { return std::make_shared<const Rule>(Rule{kind, {}, nullptr, {}}); }
RulePtr text() { return make(Rule::Kind::Text); }
RulePtr non_empty() { return make(Rule::Kind::NonEmptyText); }
RulePtr boolean() { return make(Rule::Kind::Boolean); }
RulePtr integer() { return make(Rule::Kind::Integer); }
RulePtr int32() { return make(Rule::Kind::Int32); }
RulePtr any_object() { return make(Rule::Kind::AnyObject); }
RulePtr one_of(std::vector<std::string_view> choices) {
  return std::make_shared<const Rule>(Rule{Rule::Kind::OneOf, std::move(choices), nullptr, {}});
}
RulePtr array(RulePtr inner) {
  return std::make_shared<const Rule>(Rule{Rule::Kind::Array, {}, std::move(inner), {}});
}
// Accepts an explicit null. Whether the key may be absent is a separate matter, settled by `req`
// or `opt`.
RulePtr nullable(RulePtr inner) {
  return std::make_shared<const Rule>(Rule{Rule::Kind::Nullable, {}, std::move(inner), {}});
}
// Only the listed members are looked at, so an unknown key in the value passes without an error.
RulePtr object(std::vector<Member> members) {
  return std::make_shared<const Rule>(Rule{Rule::Kind::Object, {}, nullptr, std::move(members)});
}
Member req(std::string_view key, RulePtr rule) { return {key, true, std::move(rule)}; }
Member opt(std::string_view key, RulePtr rule) { return {key, false, std::move(rule)}; }

// Each key may be absent, null or a string; any other type is an error at that key.
RulePtr nullable_texts(std::initializer_list<std::string_view> keys) {
  std::vector<Member> members;
  for (auto k : keys) members.push_back(opt(k, nullable(text())));
  return object(std::move(members));
}

// Builds the nested rule for `model_messages`. Its groups are all optional and nullable, but a
// `token_budget` that is present as an object must carry its five required fields.
RulePtr model_messages_rule() {
  auto token_budget =
      object({opt("enabled", boolean()), opt("use_history_notes_extension", boolean()),
              req("reminder_threshold_tokens", integer()), req("reminder_message_template", text()),
              req("guidance_message", text()), req("auto_compact_fallback_prompt", text()),
              req("auto_compact_fallback_buffer_tokens", integer())});
  auto multi_agent = object({opt("role", nullable(nullable_texts({"root", "subagent"}))),
                             opt("mode", nullable(nullable_texts({"explicit", "proactive", "hint_text"})))});
  return object({
      opt("persistent_instructions", nullable(text())),
      opt("instructions_template", nullable(text())),
      opt("tools", nullable(object({opt("send_user_message_async",
                                        nullable(object({opt("description", nullable(text()))})))}))),
      opt("instructions_variables",
          nullable(nullable_texts({"personality_default", "personality_friendly", "personality_pragmatic"}))),
      opt("approvals",
          nullable(nullable_texts({"on_request", "on_request_auto_review", "never", "unless_trusted"}))),
      opt("collaboration_modes", nullable(nullable_texts({"default", "plan"}))),
      opt("auto_review", nullable(nullable_texts({"policy", "policy_template", "node_repl_policy",
                                                  "rejection_instructions", "timeout_instructions"}))),
      opt("permissions", nullable(nullable_texts({"danger_full_access", "workspace_write", "read_only"}))),
      opt("multi_agent", nullable(multi_agent)),
      opt("token_budget", nullable(token_budget)),
      opt("guardian_v2", nullable(any_object())),
      opt("confirmation_policies", nullable(nullable_texts({"browser_use", "computer_use"}))),
  });
}

// The tree is built on the first call and kept for the life of the process; initialisation of a
// local static is thread-safe. An `opt` key without `nullable` may be missing but not null:
// `"description": null` passes, while `"base_instructions": null` gives "null is not a string".
const RulePtr& model_info_rule() {
  static const RulePtr rule = object({
      req("slug", text()),
      req("display_name", text()),
      opt("description", nullable(text())),
      opt("default_reasoning_level", nullable(non_empty())),
      req("supported_reasoning_levels",
          array(object({req("effort", non_empty()), req("description", text())}))),
      req("shell_type", one_of({"unified_exec", "disabled", "default", "local", "shell_command"})),
      req("visibility", one_of({"list", "hide", "none"})),
      req("supported_in_api", boolean()),
      req("priority", int32()),
      opt("additional_speed_tiers", array(text())),
      opt("service_tiers",
          array(object({req("id", text()), req("name", text()), req("description", text())}))),
      opt("default_service_tier", nullable(text())),
      opt("availability_nux", nullable(object({req("message", text())}))),
      opt("upgrade", nullable(object({req("model", text()), req("migration_markdown", text()),
                                      opt("retirement_at", nullable(text()))}))),
      opt("model_messages", nullable(model_messages_rule())),
      opt("base_instructions", text()),
      opt("include_skills_usage_instructions", boolean()),
      opt("include_plugin_usage_instructions", boolean()),
      opt("include_apps_usage_instructions", boolean()),
      opt("supports_reasoning_summary_parameter", boolean()),
      opt("default_reasoning_summary", one_of({"auto", "concise", "detailed", "none"})),
      req("support_verbosity", boolean()),
      opt("default_verbosity", nullable(one_of({"low", "medium", "high"}))),
      opt("apply_patch_tool_type", nullable(one_of({"freeform"}))),
      opt("web_search_tool_type", one_of({"text", "text_and_image"})),
      req("truncation_policy", object({req("mode", one_of({"bytes", "tokens"})), req("limit", integer())})),
      opt("supports_image_detail_original", boolean()),
      opt("context_window", nullable(integer())),
      opt("max_context_window", nullable(integer())),
      opt("auto_compact_token_limit", nullable(integer())),
      opt("comp_hash", nullable(text())),
      opt("effective_context_window_percent", integer()),
      req("experimental_supported_tools", array(text())),
      opt("input_modalities", array(one_of({"text", "image", "audio"}))),
      opt("supports_search_tool", boolean()),
      opt("use_responses_lite", boolean()),
      opt("node_repl_auto_review_required", boolean()),
      opt("node_repl_disabled", boolean()),
      opt("auto_review_model_override", nullable(text())),
      opt("model_specialty", nullable(text())),
      opt("tool_mode", nullable(text())),
      opt("multi_agent_version", nullable(text())),
      opt("multi_agent_reasoning_effort", nullable(non_empty())),
  });
  return rule;
}

/// The value as compact JSON, cut to 40 characters followed by "…".
std::string shown(const json::value& value) {
  const std::string text = json_text::compact(value);
  std::size_t chars = 0, at = 0;
  // Steps by the length that the UTF-8 lead byte announces, so the cut falls between characters
  // and not inside one. A text of exactly 40 characters ends with `at` equal to the size and is
  // returned whole, without the ellipsis.
  while (at < text.size() && chars < 40) {
    const auto c = static_cast<unsigned char>(text[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  if (at >= text.size()) return text;
  return text.substr(0, at) + "…";
}

// Gives a list such as ["low", "medium", "high"] for the message of a failed choice.
std::string choices_text(const std::vector<std::string_view>& choices) {
  std::string out = "[";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", choices[i]);
  }
  return out + "]";
}

// Collects in the order of discovery. The path stays apart from the message until
// `model_info_errors` joins them.
struct Errors {
  std::vector<std::pair<std::string, std::string>> list;
  void add(const std::string& path, std::string message) { list.emplace_back(path, std::move(message)); }
};

// Looks at the stored kind, not the numeric value: 3.0 is parsed as a double and therefore does
// not count as an integer.
bool is_integer(const json::value& v) { return v.is_int64() || v.is_uint64(); }

// Appends the failures of this value and everything below it to `errors`. A wrong type ends the
// descent in that branch only, so siblings are still checked. Array and Nullable rules need a
// non-null `inner`, which their builders take as an argument.
void validate(const json::value& value, const Rule& rule, const std::string& path, Errors& errors) {
  using K = Rule::Kind;
  switch (rule.kind) {
    case K::Text:
      if (!value.is_string()) errors.add(path, fmt::format("{} is not a string", shown(value)));
      return;
    case K::NonEmptyText:
      if (!value.is_string()) {
        errors.add(path, fmt::format("{} is not a string", shown(value)));
      } else if (value.get_string().empty()) {
        errors.add(path, "\"\" is shorter than 1 character");
      }
      return;
    case K::Boolean:
      if (!value.is_bool()) errors.add(path, fmt::format("{} is not a boolean", shown(value)));
      return;
    case K::Integer:
      if (!is_integer(value)) errors.add(path, fmt::format("{} is not an integer", shown(value)));
      return;
    case K::Int32:
      if (value.is_int64()) {
        const auto n = value.get_int64();
        // Both bounds are allowed values: 2147483647 passes and 2147483648 is reported.
        if (n < -2147483648LL || n > 2147483647LL)
          errors.add(path, fmt::format("{} is outside the i32 range", shown(value)));
      } else if (value.is_uint64()) {
        if (value.get_uint64() > 9223372036854775807ULL) {
          errors.add(path, fmt::format("{} is not an integer", shown(value)));
        } else {
          errors.add(path, fmt::format("{} is outside the i32 range", shown(value)));
        }
      } else {
        errors.add(path, fmt::format("{} is not an integer", shown(value)));
      }
      return;
    case K::OneOf:
      // The type test comes first because the comparison reads the value as a string. Matching is
      // exact, so "List" fails where "list" is a choice.
      if (!value.is_string() || std::find(rule.choices.begin(), rule.choices.end(),
                                          std::string_view(value.get_string())) == rule.choices.end()) {
        errors.add(path, fmt::format("{} is not one of {}", shown(value), choices_text(rule.choices)));
      }
      return;
    case K::Array:
      if (!value.is_array()) {
        errors.add(path, fmt::format("{} is not an array", shown(value)));
        // Without this return the loop would treat a non-array as an array.
        return;
      }
      for (std::size_t i = 0; i < value.get_array().size(); ++i) {
        // The zero-based index becomes a path segment, so the third modality of the first entry is
        // reported under /models/0/input_modalities/2.
        validate(value.get_array()[i], *rule.inner, fmt::format("{}/{}", path, i), errors);
      }
      return;
    // Checks the type alone; the contents are left unexamined.
    case K::AnyObject:
      if (!value.is_object()) errors.add(path, fmt::format("{} is not an object", shown(value)));
      return;
    case K::Object: {
      if (!value.is_object()) {
        errors.add(path, fmt::format("{} is not an object", shown(value)));
        return;
      }
      const auto& o = value.get_object();
      // Missing keys are reported first, at the path of the object itself, and only then are the
      // present values checked. An entry without `slug` and with a text as `priority` thus yields
      // the /models/0 error before the /models/0/priority one.
      for (const auto& m : rule.members) {
        if (m.required && !o.contains(m.key))
          errors.add(path, fmt::format("\"{}\" is a required property", m.key));
      }
      for (const auto& m : rule.members) {
        // An absent optional key simply finds nothing here, and an absent required one was already
        // reported by the loop above.
        if (const auto* v = o.if_contains(m.key))
          validate(*v, *m.rule, fmt::format("{}/{}", path, m.key), errors);
      }
      return;
    }
    case K::Nullable:
      // Null ends the check. Anything else goes to the inner rule under the same path, so the
      // nullable layer adds no segment.
      if (!value.is_null()) validate(value, *rule.inner, path, errors);
      return;
  }
}

// One of the two strings is enough, and an empty string counts. A `base_instructions` of another
// type does not settle the matter: the template is still tried. Each pointer is tested before the
// next step, so a missing or non-object `model_messages` gives false.
bool has_instructions(const json::object& entry) {
  if (const auto* b = entry.if_contains("base_instructions"); b && b->is_string()) return true;
  const auto* mm = entry.if_contains("model_messages");
  const auto* mo = mm ? mm->if_object() : nullptr;
  const auto* t = mo ? mo->if_contains("instructions_template") : nullptr;
  return t && t->is_string();
}

}  // namespace

// Returns one line per failure over all entries, or an empty list when there is none. Entries are
// independent: a broken one does not keep later ones from being checked.
std::vector<std::string> model_info_errors(const std::vector<json::value>& entries) {
  Errors errors;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string path = fmt::format("/models/{}", i);
    const auto& entry = entries[i];
    if (!entry.is_object()) {
      errors.add(path, fmt::format("{} is not an object", shown(entry)));
      // Moves on to the next entry because `get_object` below needs an object, and `validate`
      // would report the same failure a second time.
      continue;
    }
    validate(entry, *model_info_rule(), path, errors);
    // Runs whatever `validate` found. With `base_instructions` set to 5 and no template, the entry
    // gets two errors: the wrong type at the key and this one at the entry.
    if (!has_instructions(entry.get_object())) {
      errors.add(path, "neither base_instructions nor model_messages.instructions_template is a string");
    }
  }
  std::vector<std::string> out;
  for (const auto& [path, message] : errors.list)
    out.push_back(fmt::format("{}: {}", path.empty() ? "#" : path, message));
  return out;
}

// Puts the deepest errors first, as they point at the most specific place. An empty list gives an
// empty string.
std::string summarize_model_info_errors(const std::vector<std::string>& errors) {
  // Counts only the slashes before the first ": ", since the message may quote a value that
  // contains slashes. /models/0/priority has depth 3 and /models/0/truncation_policy/limit has
  // depth 4, so the latter is placed first. A line without the separator is counted to its end.
  auto depth = [](const std::string& e) {
    const auto colon = e.find(": ");
    return std::count(e.begin(),
                      e.begin() + static_cast<std::ptrdiff_t>(colon == std::string::npos ? e.size() : colon),
                      '/');
  };
  auto ordered = errors;
  // The stable sort keeps errors of equal depth in their order of discovery. It works on a copy,
  // leaving the caller's list as it was.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
  std::vector<std::string> kept;
  for (const auto& e : ordered) {
    // Equal lines have equal depth, and a line that matches the last one kept does not use up one
    // of the three places.
    if (!kept.empty() && kept.back() == e) continue;
    kept.push_back(e);
    if (kept.size() == 3) break;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += "; ";
    out += kept[i];
  }
  return out;
}

// Passes on the complete list; the short form comes from handing that list to
// `summarize_model_info_errors`.
std::vector<std::string> check_model_info(const std::vector<json::value>& entries) {
  return model_info_errors(entries);
}

}  // namespace larkspan::proxy::model_routing
