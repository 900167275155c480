/*
 * Turns a Chat function tool into an Anthropic tool and undoes the envelope on the model's input.
 * On the way out, a schema that needs the envelope loses its `$id`, has its references moved by
 * clean_schema, and is then put under `arguments` of a wrapper that takes over the `$id`. On the
 * way back, unwrap_arguments_envelope lifts the inner object out again. The same test,
 * needs_arguments_envelope, has to decide on both sides, or calls would be unwrapped that were
 * never wrapped.
 */
#include "proxy/convert/anthropic/tool_schema.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <boost/json.hpp>
#include <string>

#include "base/support/text.hpp"

namespace larkspan::proxy::anthropic {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 6> kWrappingKeys = {"oneOf", "anyOf",       "allOf",
                                                           "$ref",  "$dynamicRef", "$recursiveRef"};
constexpr std::array<std::string_view, 3> kReferenceKeys = {"$ref", "$dynamicRef", "$recursiveRef"};
// The members of these objects are keyed by free names, so the walk visits the values and never
// takes a name for a keyword.
constexpr std::array<std::string_view, 6> kNamedSubSchemas = {
    "properties", "patternProperties", "$defs", "definitions", "dependentSchemas", "dependencies"};
constexpr std::array<std::string_view, 4> kSubSchemaArrays = {"allOf", "anyOf", "oneOf", "prefixItems"};
// These hold one schema or, as older forms of `items` do, an array of them. Booleans such as
// `additionalProperties: false` fall out at the object check in clean_schema.
constexpr std::array<std::string_view, 12> kSubSchemaOrArray = {"items",
                                                                "additionalItems",
                                                                "additionalProperties",
                                                                "unevaluatedItems",
                                                                "unevaluatedProperties",
                                                                "contains",
                                                                "not",
                                                                "if",
                                                                "then",
                                                                "else",
                                                                "propertyNames",
                                                                "contentSchema"};
constexpr std::string_view kNewRoot = "#/properties/arguments";

// Gives the moved reference, or none when it must stay. In root scope "#/$defs/A" becomes
// "#/properties/arguments/$defs/A". With the base id "tool.json", "tool.json#/$defs/A" becomes
// "tool.json#/properties/arguments/$defs/A". Plain anchors such as "#name" stay, as they do not
// depend on the position in the document.
std::optional<std::string> rerooted(std::string_view ref, std::optional<std::string_view> base_id,
                                    bool root_scope) {
  if (root_scope && (ref == "#" || ref.starts_with("#/")))
    return std::string(kNewRoot) + std::string(ref.substr(1));
  if (!base_id) return std::nullopt;
  if (ref == *base_id) return std::string(*base_id) + std::string(kNewRoot);
  if (ref.starts_with(*base_id)) {
    std::string_view rest = ref.substr(base_id->size());
    // A longer id that merely begins with the base id, such as "tool.json2", names another
    // document.
    if (!rest.starts_with('#')) return std::nullopt;
    std::string_view fragment = rest.substr(1);
    if (fragment.empty() || fragment.starts_with('/'))
      return std::string(*base_id) + std::string(kNewRoot) + std::string(fragment);
  }
  return std::nullopt;
}

}  // namespace

namespace tool_schema {

bool needs_arguments_envelope(const json::value& parameters) {
  const auto* o = parameters.if_object();
  if (!o) return false;
  for (auto key : kWrappingKeys)
    if (o->contains(key)) return true;
  return false;
}

// Walks only the keywords that hold schemas, so a "$ref" inside plain data such as `default` or
// `enum` is not touched. Values that are not objects end the recursion.
void clean_schema(json::value& schema, std::optional<std::string_view> base_id, bool root_scope) {
  auto* o = schema.if_object();
  if (!o) return;
  // A nested `$id` starts a new resource, and "#" references below it point at that resource, not
  // at the old root. References spelled with `base_id` are still moved there. The caller must take
  // the top-level `$id` off first, or this line would switch off root scope for the whole schema.
  if (o->contains("$id")) root_scope = false;
  for (auto key : kReferenceKeys) {
    auto* ref = o->if_contains(key);
    if (!ref || !ref->is_string()) continue;
    if (auto moved = rerooted(ref->get_string(), base_id, root_scope)) *ref = *moved;
  }
  for (auto key : kNamedSubSchemas) {
    if (auto* named = o->if_contains(key); named && named->is_object())
      for (auto& member : named->get_object()) clean_schema(member.value(), base_id, root_scope);
  }
  for (auto key : kSubSchemaArrays) {
    if (auto* list = o->if_contains(key); list && list->is_array())
      for (auto& element : list->get_array()) clean_schema(element, base_id, root_scope);
  }
  for (auto key : kSubSchemaOrArray) {
    auto* sub = o->if_contains(key);
    if (!sub) continue;
    if (sub->is_array()) {
      for (auto& element : sub->get_array()) clean_schema(element, base_id, root_scope);
    } else {
      clean_schema(*sub, base_id, root_scope);
    }
  }
}

// For an enveloped tool, {"arguments": {"a": 1}, "x": 2} gives {"a": 1} and a warning about one
// extra key. An object without `arguments` is returned whole, since the model may have left the
// envelope out; an input or an `arguments` that is not an object is an error.
ProxyResult<json::value> unwrap_arguments_envelope(bool enveloped, std::string_view name, json::value input) {
  if (!enveloped) return input;
  auto invalid = [&] {
    return error::fail(ProxyError::transform_error("Anthropic tool '" + std::string(name) +
                                                   "' returned an invalid arguments envelope"));
  };
  auto* o = input.if_object();
  if (!o) return invalid();
  auto* arguments = o->if_contains("arguments");
  if (!arguments) {
    spdlog::warn("[AnthropicEnvelope] tool '{}' returned arguments without the envelope; passed through",
                 name);
    return input;
  }
  if (!arguments->is_object()) return invalid();
  if (o->size() > 1)
    spdlog::warn("[AnthropicEnvelope] tool '{}' returned {} extra key(s) beside `arguments`; dropped", name,
                 o->size() - 1);
  return json::value(std::move(arguments->get_object()));
}

}  // namespace tool_schema

std::optional<json::object> anthropic_tool_from_chat(json::value tool) {
  auto* t = tool.if_object();
  if (!t) return std::nullopt;
  const json::storage_ptr& storage = tool.storage();
  auto* fv = t->if_contains("function");
  auto* function = fv ? fv->if_object() : nullptr;
  if (!function) return std::nullopt;
  const auto* name_value = function->if_contains("name");
  if (!name_value || !name_value->is_string()) return std::nullopt;
  const std::string_view name = text::trim(name_value->get_string());
  if (name.empty()) return std::nullopt;

  // Built in the tool's storage so that the move below can take over the parameters without a deep
  // copy. Missing, non-object or empty parameters become an object schema without properties, so
  // `schema` is an object from here on.
  json::value schema(storage);
  auto* parameters = function->if_contains("parameters");
  if (parameters && parameters->is_object() && !parameters->get_object().empty()) {
    schema = std::move(*parameters);
  } else {
    schema = json::object{{"type", "object"}, {"properties", json::object{}}};
  }

  if (tool_schema::needs_arguments_envelope(schema)) {
    auto& inner = schema.get_object();
    std::optional<json::value> id;
    if (auto it = inner.find("$id"); it != inner.end()) {
      id = std::move(it->value());
      inner.stable_erase(it);
    }
    // `base_id` is a view into `id`, so `id` may be moved into the wrapper only after clean_schema
    // has run.
    std::optional<std::string_view> base_id;
    if (id && id->is_string()) base_id = id->get_string();
    tool_schema::clean_schema(schema, base_id, true);
    json::object wrapper(storage);
    wrapper["type"] = "object";
    json::object properties(storage);
    properties["arguments"] = std::move(schema);
    wrapper["properties"] = std::move(properties);
    wrapper["required"] = json::array{"arguments"};
    wrapper["additionalProperties"] = false;
    if (id) wrapper["$id"] = std::move(*id);
    schema = std::move(wrapper);
  }
  auto& schema_object = schema.get_object();
  // Also replaces a type list such as ["object", "null"] with plain "object".
  if (const auto* type = schema_object.if_contains("type");
      !type || !type->is_string() || type->get_string() != "object")
    schema_object["type"] = "object";

  json::object out(storage);
  out["name"] = name;
  out["input_schema"] = std::move(schema);
  if (const auto* d = function->if_contains("description"); d && d->is_string()) out["description"] = *d;
  if (const auto* s = function->if_contains("strict"); s && s->is_bool()) out["strict"] = *s;
  return out;
}

}  // namespace larkspan::proxy::anthropic
