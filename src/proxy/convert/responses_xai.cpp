/*
 * Reshapes an outgoing Responses request in place and repairs the function calls in streamed
 * replies. sanitize_request drives the request side, and its order matters: the model is settled
 * first because a later step reads it, tools carried in input items are lifted out before
 * filtering, and the tools that remain then get their schemas fixed. The helpers report through a
 * shared `sanitized` flag, which only decides whether a debug line is logged; agent messages are
 * rewritten last and logged separately. On the reply side rewrite_sse_event parses one event,
 * restores namespaced calls, passes the value to fix_function_args_event, and serializes again
 * only if something changed.
 */
#include "proxy/convert/responses_xai.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cmath>
#include <set>
#include <vector>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/core/notices.hpp"
#include "proxy/core/sse.hpp"

namespace larkspan::proxy::responses_xai {
namespace {

namespace json = boost::json;
namespace ns = responses_namespace;

// Folds only A to Z, so the result does not depend on the locale and non-ASCII bytes must match
// exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

/// The trimmed text of a string member ("" when absent or not a string).
std::string_view trimmed_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return text::trim(v->get_string());
}

// The view points into `v`, so it must not be used after that member is changed or erased; callers
// that erase or overwrite copy it into a string first.
std::string_view trimmed_type(const json::value& v) {
  const auto* o = v.if_object();
  return o ? trimmed_member(*o, "type") : std::string_view{};
}

/// The part after the last "/" (all of it without one), trimmed.
std::string_view model_leaf(std::string_view model) {
  auto slash = model.rfind('/');
  return text::trim(slash == std::string_view::npos ? model : model.substr(slash + 1));
}

// Reads settings.modelCatalog.models; one entry can add up to three names. A missing or oddly
// typed level gives an empty set, and then substitute_model spares only the target itself and
// names that start with "grok".
std::set<std::string> known_models(const json::value& settings) {
  std::set<std::string> out;
  const auto* s = settings.if_object();
  const auto* catalog = s ? s->if_contains("modelCatalog") : nullptr;
  const auto* models =
      catalog && catalog->is_object() ? catalog->get_object().if_contains("models") : nullptr;
  if (!models || !models->is_array()) return out;
  for (const auto& m : models->get_array()) {
    const auto* o = m.if_object();
    if (!o) continue;
    for (std::string_view key : {"model", "slug", "id"}) {
      auto t = trimmed_member(*o, key);
      if (!t.empty()) out.emplace(t);
    }
  }
  return out;
}

// Replaces the model unless it equals the target, its leaf starts with "grok", or the catalog
// lists it, all without regard to ASCII case. "vendor/Grok-4" has the leaf "Grok-4" and stays;
// "other-1" with an empty catalog becomes the target. A missing, blank or non-string model is
// replaced too.
void substitute_model(json::object& body, std::string_view provider_id, std::string_view target,
                      const json::value& settings) {
  // An owned copy, because the assignment to body["model"] below would invalidate a view and the
  // log line and notice still need the old name.
  const std::string requested(trimmed_member(body, "model"));
  if (!requested.empty()) {
    if (equals_ignore_ascii_case(requested, target)) return;
    auto leaf = model_leaf(requested);
    if (leaf.size() >= 4 && equals_ignore_ascii_case(leaf.substr(0, 4), "grok")) return;
    for (const auto& known : known_models(settings)) {
      if (equals_ignore_ascii_case(requested, known)) return;
    }
  }
  body["model"] = target;
  spdlog::info("[Codex] Rewrote xAI-unknown request model {} -> {} (provider={})", requested, target,
               provider_id);
  notices::push_notice("model_substituted", std::string(provider_id), requested,
                       notices::NoticeSeverity::Warning, "→ " + std::string(target));
}

// stable_erase keeps the order of the remaining members, where a plain erase would move the last
// one into the gap. It shifts members, so pointers into `o` taken earlier must be looked up again
// afterwards.
bool remove_member(json::object& o, std::string_view key) { return o.stable_erase(key) > 0; }

// Lifts the tools of "additional_tools" items into the top-level "tools" and takes those items out
// of the input, even when they carry nothing usable. The first tool with a given identity key
// wins, so a top-level definition beats a carried one; duplicates already within the top-level
// list are left alone.
void move_additional_tools(json::object& body, bool& sanitized) {
  auto* input = body.if_contains("input");
  if (!input || !input->is_array()) return;
  auto& items = input->get_array();
  // Must come before the loop below, which moves the items out of the array and so leaves it
  // usable only once it is replaced by `kept`.
  if (std::none_of(items.begin(), items.end(), is_additional_tools_item)) return;
  json::array tools;
  if (const auto* t = body.if_contains("tools"); t && t->is_array()) tools = t->get_array();
  std::set<std::string> keys;
  for (const auto& tool : tools) keys.insert(tool_identity_key(tool));
  json::array kept;
  std::vector<json::value> carriers;
  for (auto& item : items) {
    if (is_additional_tools_item(item)) {
      carriers.push_back(std::move(item));
    } else {
      kept.push_back(std::move(item));
    }
  }
  bool appended = false;
  for (const auto& carrier : carriers) {
    const auto* carried = carrier.get_object().if_contains("tools");
    if (!carried || !carried->is_array()) continue;
    for (const auto& tool : carried->get_array()) {
      if (!keys.insert(tool_identity_key(tool)).second) continue;
      tools.push_back(tool);
      appended = true;
    }
  }
  body["input"] = std::move(kept);
  // Written only when a tool was added, so a request without tools does not gain an empty array.
  // Either assignment may invalidate pointers into the old members, which is why sanitize_request
  // looks up "input" and "tools" afresh after this call.
  if (appended) body["tools"] = std::move(tools);
  sanitized = true;
}

/// The schema of a function tool: its "parameters", else its "function"'s.
std::optional<json::value> function_schema(const json::object& tool) {
  // Presence decides, not type: even a null "parameters" is returned as the schema and hides one
  // under "function".
  if (const auto* p = tool.if_contains("parameters")) return *p;
  if (const auto* f = tool.if_contains("function"); f && f->is_object()) {
    if (const auto* p = f->get_object().if_contains("parameters")) return *p;
  }
  return std::nullopt;
}

bool is_object_typed(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return false;
  const auto* t = o->if_contains("type");
  return t && t->is_string() && t->get_string() == "object";
}

/// A union member that is not an object schema of type object.
bool has_bad_variant(const json::value* list) {
  // An absent, non-array or empty union has no bad member, so it does not by itself trigger a
  // rewrite.
  if (!list || !list->is_array()) return false;
  const auto& a = list->get_array();
  return std::any_of(a.begin(), a.end(), [](const json::value& v) { return !is_object_typed(v); });
}

// Decides whether normalize_function_schema is called at all. A "type" given as an array, such as
// ["object","null"], passes the type test, so that schema is touched only if a union in it has a
// bad member.
bool needs_schema(const std::optional<json::value>& schema) {
  if (!schema) return true;
  const auto* p = schema->if_object();
  if (!p || p->empty()) return true;
  const auto* type = p->if_contains("type");
  if (!type || type->is_null()) return true;
  if (type->is_string() && type->get_string() != "object") return true;
  return has_bad_variant(p->if_contains("oneOf")) || has_bad_variant(p->if_contains("anyOf"));
}

// Tools named "...__automation_update" get the permissive schema whatever they declared, and a
// true "strict" is turned off; other tools keep a usable schema and their "strict" untouched.
// Returns true only when something was written.
bool normalize_function_tool(json::object& tool) {
  const std::string name = tool_function_name(tool);
  if (is_automation_update_tool(name)) {
    bool changed = false;
    const json::value permissive(permissive_object_schema());
    auto schema = function_schema(tool);
    if (!schema || *schema != permissive) {
      auto* fn = tool.if_contains("function");
      // Writes to the place function_schema reads from, so a second pass finds the permissive
      // schema there and reports no change.
      if (tool.contains("parameters") || !fn) {
        tool["parameters"] = permissive;
        changed = true;
      } else if (fn->is_object()) {
        fn->get_object()["parameters"] = permissive;
        changed = true;
      }
    }
    auto unstrict = [&](json::object& o) {
      if (auto* s = o.if_contains("strict"); s && s->is_bool() && s->get_bool()) {
        *s = false;
        changed = true;
      }
    };
    unstrict(tool);
    if (auto* fn = tool.if_contains("function"); fn && fn->is_object()) unstrict(fn->get_object());
    return changed;
  }
  auto schema = function_schema(tool);
  if (!needs_schema(schema)) return false;
  return normalize_function_schema(tool, schema);
}

// Drops unsupported tools first, then checks the tool choice against what is left, so that the
// choice cannot name a function that is no longer offered.
void filter_tools(json::object& body, bool& sanitized) {
  auto* tools = body.if_contains("tools");
  if (!tools || !tools->is_array()) return;
  json::array kept;
  for (const auto& tool : tools->get_array()) {
    if (is_supported_tool(tool)) kept.push_back(tool);
  }
  const bool dropped = kept.size() < tools->get_array().size();
  if (dropped) {
    sanitized = true;
    if (kept.empty()) {
      remove_member(body, "tools");
    } else {
      *tools = std::move(kept);
    }
  }

  auto* choice = body.if_contains("tool_choice");
  if (!choice) return;
  // Looked up again because the erase above may have removed the member `tools` pointed to. With
  // no tools left, any tool choice goes, plain strings such as "auto" included.
  const auto* now = body.if_contains("tools");
  if (!now || !now->is_array() || now->get_array().empty()) {
    remove_member(body, "tool_choice");
    sanitized = true;
    return;
  }
  // While tools remain, a string choice stays as it is, and so does an object without a type.
  if (!choice->is_object()) return;
  const std::string type(trimmed_type(*choice));
  if (type.empty()) return;
  const bool supported = std::find(kXaiSupportedToolTypes.begin(), kXaiSupportedToolTypes.end(), type) !=
                         kXaiSupportedToolTypes.end();
  if (!supported) {
    remove_member(body, "tool_choice");
    sanitized = true;
    return;
  }
  if (type != "function") return;
  const std::string name = tool_function_name(*choice);
  if (name.empty()) return;
  // Example: a "custom" tool named "patch" was dropped above, so a choice of type "function" with
  // the name "patch" finds no match and is removed.
  if (!has_function_tool_named(now->get_array(), name)) {
    remove_member(body, "tool_choice");
    sanitized = true;
  }
}

// ---- reply repair -------------------------------------------------------------------------

void repair_arguments(json::object& o, bool& changed) {
  // Arguments may be JSON text or an already structured value. Text is parsed and written back
  // only if a number changed, so the formatting of other calls survives byte for byte: "{\"n\":
  // 5.0}" becomes "{\"n\":5}", while "{\"n\": 5}" keeps its space. Text that does not parse is
  // left alone, and only the parser's message is logged.
  auto* args = o.if_contains("arguments");
  if (!args) return;
  if (!args->is_string()) {
    changed = integralize_numbers(*args) || changed;
    return;
  }
  boost::system::error_code ec;
  json::value parsed = json_read::parse(args->get_string(), ec);
  if (ec) {
    spdlog::debug("[Codex] xAI function_call arguments were not rewritten; passing through unchanged: {}",
                  ec.message());
    return;
  }
  if (!integralize_numbers(parsed)) return;
  *args = json_text::compact(parsed);
  changed = true;
}

}  // namespace

json::object permissive_object_schema() {
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = json::object();
  schema["additionalProperties"] = true;
  return schema;
}

// The key by which move_additional_tools finds duplicates. A named tool is known by type and name
// alone, so two "function" tools called "f" with different parameters count as the same. Without a
// top-level name, and for "mcp" also without a server label, the whole JSON text is the key, so
// only equal definitions match. The "type:" and "json:" prefixes keep the two kinds of key apart.
std::string tool_identity_key(const json::value& tool) {
  const std::string_view type = trimmed_type(tool);
  if (!type.empty()) {
    const auto& o = tool.get_object();
    if (auto name = trimmed_member(o, "name"); !name.empty()) {
      std::string key = "type:";
      // The null character separates type from name, so that the end of one cannot be mistaken for
      // the start of the other.
      key.append(type).push_back('\0');
      key.append("name:").append(name);
      return key;
    }
    if (type == "mcp") {
      if (auto label = trimmed_member(o, "server_label"); !label.empty()) {
        std::string key = "type:mcp";
        key.push_back('\0');
        key.append("server_label:").append(label);
        return key;
      }
    }
  }
  return "json:" + json_text::compact(tool);
}

// Takes both the flat form and the one nested under "function". A string "name" at the top settles
// it even when blank, in which case the result is empty and the nested name is not consulted.
std::string tool_function_name(const json::value& tool) {
  const auto* o = tool.if_object();
  if (!o) return {};
  if (const auto* n = o->if_contains("name"); n && n->is_string())
    return std::string(text::trim(n->get_string()));
  if (const auto* f = o->if_contains("function"); f && f->is_object()) {
    return std::string(trimmed_member(f->get_object(), "name"));
  }
  return {};
}

bool is_additional_tools_item(const json::value& item) { return trimmed_type(item) == "additional_tools"; }

// Matches the joined "namespace__name" form only; a bare "automation_update" without the two
// underscores does not qualify.
bool is_automation_update_tool(std::string_view name) { return name.ends_with("__automation_update"); }

// An entry that is not an object, or has no string type, yields an empty type, which is not in the
// list, so it counts as unsupported.
bool is_supported_tool(const json::value& tool) {
  const auto type = trimmed_type(tool);
  return std::find(kXaiSupportedToolTypes.begin(), kXaiSupportedToolTypes.end(), type) !=
         kXaiSupportedToolTypes.end();
}

bool has_function_tool_named(const json::array& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(), [&](const json::value& tool) {
    return trimmed_type(tool) == "function" && tool_function_name(tool) == name;
  });
}

// Removes the member at any depth. An object's own member is erased before the loop over its
// members starts, so nothing is erased from an object while it is being iterated.
bool strip_external_web_access(json::value& value) {
  bool changed = false;
  if (auto* a = value.if_array()) {
    // The call stands left of `|| changed` so that it runs for each element; the other way round,
    // the first change would short-circuit the rest. The same holds wherever this pattern appears
    // here.
    for (auto& e : *a) changed = strip_external_web_access(e) || changed;
  } else if (auto* o = value.if_object()) {
    changed = remove_member(*o, "external_web_access");
    for (auto& m : *o) changed = strip_external_web_access(m.value()) || changed;
  }
  return changed;
}

json::object input_text_part(std::string_view text) {
  json::object part;
  part["type"] = "input_text";
  part["text"] = text;
  return part;
}

// String content gives one text part, array content one part per element with non-empty text;
// other elements are skipped, so the list of parts may end up empty. Only "id" is carried over
// from the original item.
json::object rewrite_agent_message(const json::object& agent_message) {
  json::array parts;
  const auto* content = agent_message.if_contains("content");
  if (content && content->is_string() && !content->get_string().empty()) {
    parts.push_back(input_text_part(content->get_string()));
  } else if (content && content->is_array()) {
    for (const auto& element : content->get_array()) {
      const auto* e = element.if_object();
      if (!e) continue;
      const json::value* source = nullptr;
      // Needs both the type and the member; an element with the type alone falls back to its
      // "text".
      if (trimmed_type(element) == "encrypted_content" && e->contains("encrypted_content")) {
        source = e->if_contains("encrypted_content");
      } else {
        source = e->if_contains("text");
      }
      if (source && source->is_string() && !source->get_string().empty()) {
        parts.push_back(input_text_part(source->get_string()));
      }
    }
  }
  json::object message;
  message["type"] = "message";
  message["role"] = "user";
  message["content"] = std::move(parts);
  if (const auto* id = agent_message.if_contains("id")) message["id"] = *id;
  return message;
}

bool rewrite_agent_messages(json::value& value) {
  if (auto* a = value.if_array()) {
    bool changed = false;
    for (auto& e : *a) changed = rewrite_agent_messages(e) || changed;
    return changed;
  }
  auto* o = value.if_object();
  if (!o) return false;
  if (trimmed_type(value) == "agent_message") {
    // The replacement is complete before the assignment destroys the object `o` points to; `o`
    // must not be used after this line.
    value = rewrite_agent_message(*o);
    return true;
  }
  bool changed = false;
  for (auto& m : *o) changed = rewrite_agent_messages(m.value()) || changed;
  return changed;
}

void sanitize_request(json::value& body, std::string_view provider_id,
                      const std::optional<std::string>& target_model, const json::value& provider_settings) {
  if (auto* o = body.if_object()) {
    if (target_model) {
      if (auto target = text::trim(*target_model); !target.empty())
        substitute_model(*o, provider_id, target, provider_settings);
    }
    bool sanitized = false;
    sanitized = remove_member(*o, "prompt_cache_retention") || sanitized;
    sanitized = remove_member(*o, "safety_identifier") || sanitized;
    // Reads the model after any substitution, so a request routed to this model loses these fields
    // too. The leaf must match in full: "vendor/Grok-4.5" does, "grok-4.5-x" does not.
    if (const auto* m = o->if_contains("model");
        m && m->is_string() && equals_ignore_ascii_case(model_leaf(m->get_string()), "grok-4.5")) {
      for (std::string_view key :
           {"presence_penalty", "presencePenalty", "frequency_penalty", "frequencyPenalty", "stop"}) {
        sanitized = remove_member(*o, key) || sanitized;
      }
    }
    // Runs before the tools are moved, while those inside input items are still part of the body,
    // so both places are covered in one pass.
    sanitized = strip_external_web_access(body) || sanitized;
    move_additional_tools(*o, sanitized);
    if (auto* input = o->if_contains("input"); input && input->is_array()) {
      for (auto& item : input->get_array()) {
        auto* io = item.if_object();
        if (!io || trimmed_type(item) != "reasoning") continue;
        // Only an explicit null is removed; a reasoning item with real content keeps it.
        if (const auto* c = io->if_contains("content"); c && c->is_null()) {
          remove_member(*io, "content");
          sanitized = true;
        }
      }
    }
    // Has to follow move_additional_tools, so that lifted tools are filtered as well, and precede
    // the schema pass, so that only remaining tools are normalized.
    filter_tools(*o, sanitized);
    if (auto* tools = o->if_contains("tools"); tools && tools->is_array()) {
      for (auto& tool : tools->get_array()) {
        auto* t = tool.if_object();
        if (!t) continue;
        const auto* type = t->if_contains("type");
        if (!type || !type->is_string() || type->get_string() != "function") continue;
        sanitized = normalize_function_tool(*t) || sanitized;
      }
    }
    if (sanitized)
      spdlog::debug("[Codex] Sanitized xAI-unsupported Responses fields (provider={})", provider_id);
  }
  // Outside the object check, so a body that is itself an array is covered as well.
  if (rewrite_agent_messages(body)) {
    spdlog::info("[Codex] Rewrote xAI-unsupported agent_message input items (provider={})", provider_id);
  }
}

// ---- function schemas ----------------------------------------------------------------------

namespace {

// A string "type" decides alone. With a missing or null type, "properties" or "required" marks the
// variant as an object: {"required":["a"]} counts, {"type":"null"} does not, nor does a type given
// as an array.
bool is_object_like_variant(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return false;
  const auto* type = o->if_contains("type");
  if (type && type->is_string()) return type->get_string() == "object";
  if (type && !type->is_null()) return false;
  return o->contains("properties") || o->contains("required");
}

// Flattens a union into one object schema. A single object-like variant serves as the base and
// keeps its other members, such as a description; with several, or none, the base starts empty.
// From `p` itself only "properties" and "required" are taken.
json::value merge_variants(const json::object& p, const json::array& variants) {
  std::vector<const json::object*> like;
  for (const auto& v : variants) {
    if (is_object_like_variant(v)) like.push_back(&v.get_object());
  }
  json::object base = like.size() == 1 ? *like.front() : json::object();
  base["type"] = "object";

  json::object properties;
  if (const auto* pp = p.if_contains("properties"); pp && pp->is_object()) properties = pp->get_object();
  for (const auto* v : like) {
    const auto* vp = v->if_contains("properties");
    if (!vp || !vp->is_object()) continue;
    for (const auto& m : vp->get_object()) {
      // The first definition of a property wins: the outer schema's, then the variants' in order.
      if (!properties.contains(m.key())) properties[m.key()] = m.value();
    }
  }
  // Recorded now because the next line moves the properties away.
  const bool no_properties = properties.empty();
  base["properties"] = std::move(properties);

  auto list_of = [](const json::object& o) {
    const auto* r = o.if_contains("required");
    return r && r->is_array() ? r->get_array() : json::array();
  };
  // A variant's field may be demanded only if each object-like variant demands it, so their lists
  // are intersected and then joined to the outer one. With variants requiring [a,b] and [b,c] and
  // an outer [d], the result is [d,b]. A variant without a list empties the intersection.
  json::array common;
  if (!like.empty()) {
    common = list_of(*like.front());
    for (std::size_t i = 1; i < like.size(); ++i) {
      const json::array other = list_of(*like[i]);
      json::array narrowed;
      for (const auto& e : common) {
        if (std::find(other.begin(), other.end(), e) != other.end()) narrowed.push_back(e);
      }
      common = std::move(narrowed);
    }
  }
  json::array required = list_of(p);
  for (const auto& e : common) {
    if (std::find(required.begin(), required.end(), e) == required.end()) required.push_back(e);
  }
  if (!required.empty()) {
    base["required"] = std::move(required);
  } else {
    // The base may have brought an empty or non-array "required" from its single variant.
    base.stable_erase("required");
  }
  // A union such as string or number leaves nothing to describe, so the result accepts any object.
  if (no_properties && like.empty() && !base.contains("required")) base["additionalProperties"] = true;
  return base;
}

}  // namespace

// An absent, non-object or empty schema becomes the permissive one, a union with a bad member is
// merged, and anything else is copied and made an object schema. `p` and `chosen` point into
// `schema`, which therefore must not alias the tool being written.
bool normalize_function_schema(json::object& tool, const std::optional<json::value>& schema) {
  json::value next;
  const json::object* p = schema ? schema->if_object() : nullptr;
  if (!p || p->empty()) {
    next = permissive_object_schema();
  } else {
    const json::array* chosen = nullptr;
    // "oneOf" is tried first; once one union is chosen, the other is not merged.
    for (std::string_view key : {"oneOf", "anyOf"}) {
      const auto* u = p->if_contains(key);
      if (u && u->is_array() && !u->get_array().empty() && has_bad_variant(u)) {
        chosen = &u->get_array();
        break;
      }
    }
    if (chosen) {
      next = merge_variants(*p, *chosen);
    } else {
      next = *p;
      // Here {"description":"d"} gains "type":"object" and empty "properties"; an existing
      // "properties" is kept.
      if (!is_object_typed(*schema)) {
        auto& n = next.get_object();
        n["type"] = "object";
        if (!n.contains("properties")) n["properties"] = json::object();
      }
    }
  }
  if (schema && next == *schema) return false;
  if (schema || tool.contains("parameters")) {
    tool["parameters"] = std::move(next);
    return true;
  }
  if (auto* fn = tool.if_contains("function"); fn && fn->is_object()) {
    fn->get_object()["parameters"] = std::move(next);
    return true;
  }
  return false;
}

// ---- reply repair --------------------------------------------------------------------------

bool integralize_numbers(json::value& value) {
  if (auto* a = value.if_array()) {
    bool changed = false;
    for (auto& e : *a) changed = integralize_numbers(e) || changed;
    return changed;
  }
  if (auto* o = value.if_object()) {
    bool changed = false;
    for (auto& m : *o) changed = integralize_numbers(m.value()) || changed;
    return changed;
  }
  if (!value.is_double()) return false;
  const double d = value.get_double();
  // Infinity, NaN and fractions such as 5.5 stay as they are.
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // Converting a double outside the target type's range is undefined behaviour, so the limits are
  // checked first: below 2^64 for unsigned, down to and including -2^63 for signed. Thus 3.0
  // becomes 3, -2.0 becomes -2, and 1e20 stays a double.
  if (d >= 0 && d < 18446744073709551616.0) {
    value = static_cast<std::uint64_t>(d);
    return true;
  }
  if (d < 0 && d >= -9223372036854775808.0) {
    value = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

// Walks the whole value because a call may sit at the top of an event or deep inside it, for
// example in the output list of a finished response.
bool fix_function_args_event(json::value& value) {
  if (auto* a = value.if_array()) {
    bool changed = false;
    for (auto& e : *a) changed = fix_function_args_event(e) || changed;
    return changed;
  }
  auto* o = value.if_object();
  if (!o) return false;
  std::string_view type;
  if (const auto* t = o->if_contains("type"); t && t->is_string()) type = t->get_string();
  // A delta holds a fragment of the argument text, which is not a complete JSON document and
  // cannot be repaired alone.
  if (type == "response.function_call_arguments.delta") return false;
  bool changed = false;
  if (type == "function_call" || type == "response.function_call_arguments.done")
    repair_arguments(*o, changed);
  for (auto& m : *o) changed = fix_function_args_event(m.value()) || changed;
  return changed;
}

std::string rewrite_sse_event(std::string_view event_text, const ns::NamespaceMap& map) {
  // The caller passes the event without its blank line, so the terminator is added here; the event
  // text itself is untouched.
  auto unchanged = [&] {
    std::string out;
    out.reserve(event_text.size() + 2);
    out.append(event_text).append("\n\n");
    return out;
  };
  std::optional<std::string> name;
  std::string data;
  bool has_data = false;
  sse::Lines lines(event_text);
  for (std::string_view line; lines.next(line);) {
    if (auto e = sse::strip_field_prefix(line, "event")) {
      name = std::string(text::trim(*e));
    } else if (auto d = sse::strip_field_prefix(line, "data")) {
      // Several data lines form one payload joined by newlines, as the SSE format defines, so
      // parsing waits until all lines are read.
      if (has_data) data.push_back('\n');
      data.append(*d);
      has_data = true;
    }
  }
  if (!has_data || text::trim(data) == "[DONE]") return unchanged();
  boost::system::error_code ec;
  json::value value = json_read::parse(data, ec);
  if (ec) return unchanged();
  // An empty map skips the restore step, but argument repair still runs, whether or not a call was
  // restored.
  bool changed = !map.empty() && ns::restore_namespace_calls(value, map);
  changed = fix_function_args_event(value) || changed;
  if (!changed) return unchanged();
  std::string out;
  // The event name is written only if the event had one, and the payload goes out as a single data
  // line even if it arrived in several.
  if (name) out.append("event: ").append(*name).push_back('\n');
  out.append("data: ").append(json_text::compact(value)).append("\n\n");
  return out;
}

}  // namespace larkspan::proxy::responses_xai
