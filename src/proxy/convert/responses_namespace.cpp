#include "proxy/convert/responses_namespace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/support/text.hpp"
#include "proxy/convert/responses_tools.hpp"

namespace larkspan::proxy::responses_namespace {
namespace {

namespace json = boost::json;

bool type_is(const json::object& o, std::string_view type) {
  const auto* t = o.if_contains("type");
  return t && t->is_string() && t->get_string() == type;
}

bool is_namespace_tool(const json::value& v) { return v.is_object() && type_is(v.get_object(), "namespace"); }

/// The trimmed text of a string member that is not blank.
std::optional<std::string> non_blank(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  auto trimmed = text::trim(v->get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

/// A member that is an object of type "function" with a non-blank name: its trimmed name.
std::optional<std::string> function_member_name(const json::value& member) {
  const auto* o = member.if_object();
  if (!o || !type_is(*o, "function")) return std::nullopt;
  return non_blank(*o, "name");
}

std::string flat_name(std::string_view ns, std::string_view name) {
  return convert::namespaced_tool_name(ns, name);
}

}  // namespace

namespace {

/// The members of a namespace tool where they stand; none when it has none.
const json::array* namespace_members(const json::value& tool) {
  const auto* o = tool.if_object();
  if (!o) return nullptr;
  const json::value* members = o->contains("tools") ? o->if_contains("tools") : o->if_contains("children");
  return members ? members->if_array() : nullptr;
}

const json::array kNoMembers;

const json::array& members_or_none(const json::value& tool) {
  const auto* members = namespace_members(tool);
  return members ? *members : kNoMembers;
}

}  // namespace

std::vector<json::value> namespace_children(const json::value& tool) {
  std::vector<json::value> out;
  if (const auto* members = namespace_members(tool)) out.assign(members->begin(), members->end());
  return out;
}

NamespaceMap build_namespace_map(const json::value& request) {
  NamespaceMap map;
  const auto* o = request.if_object();
  if (!o) return map;
  const auto* tools = o->if_contains("tools");
  if (!tools || !tools->is_array()) return map;
  for (const auto& tool : tools->get_array()) {
    if (!is_namespace_tool(tool)) continue;
    auto ns = non_blank(tool.get_object(), "name");
    if (!ns) continue;
    for (const auto& member : members_or_none(tool)) {
      auto name = function_member_name(member);
      if (!name) continue;
      map.try_emplace(flat_name(*ns, *name), NamespacedName{*ns, *name});
    }
  }
  return map;
}

bool flatten_namespace_call(json::value& value) {
  if (auto* a = value.if_array()) {
    bool changed = false;
    for (auto& element : *a) changed = flatten_namespace_call(element) || changed;
    return changed;
  }
  auto* o = value.if_object();
  if (!o) return false;
  if (type_is(*o, "function_call")) {
    auto ns = non_blank(*o, "namespace");
    auto name = non_blank(*o, "name");
    if (!ns || !name) return false;
    (*o)["name"] = flat_name(*ns, *name);
    o->stable_erase("namespace");
    return true;
  }
  bool changed = false;
  for (auto& member : *o) changed = flatten_namespace_call(member.value()) || changed;
  return changed;
}

bool flatten_input_namespace_calls(json::value& body) {
  auto* o = body.if_object();
  if (!o) return false;
  auto* input = o->if_contains("input");
  return input && flatten_namespace_call(*input);
}

ProxyResult<bool> flatten_namespace_tools(json::value& body) {
  auto* o = body.if_object();
  auto* tools = o ? o->if_contains("tools") : nullptr;
  const json::array* list = tools ? tools->if_array() : nullptr;
  if (!list || list->empty() || std::none_of(list->begin(), list->end(), is_namespace_tool)) {
    return flatten_input_namespace_calls(body);
  }

  std::set<std::string, std::less<>> top_level;
  for (const auto& tool : *list) {
    const auto* t = tool.if_object();
    if (!t || !(type_is(*t, "custom") || type_is(*t, "function"))) continue;
    if (auto name = non_blank(*t, "name")) top_level.insert(std::move(*name));
  }

  // Every clash is found before anything changes.
  NamespaceMap seen;
  for (const auto& tool : *list) {
    if (!is_namespace_tool(tool)) continue;
    auto ns = non_blank(tool.get_object(), "name");
    if (!ns) continue;
    for (const auto& member : members_or_none(tool)) {
      auto name = function_member_name(member);
      if (!name) continue;
      std::string flat = flat_name(*ns, *name);
      if (top_level.contains(flat)) {
        return std::unexpected(
            ProxyError::transform_error(fmt::format("namespace tool {}/{} flattens to {} which collides with "
                                                    "a top-level tool of the same name; rename one of them",
                                                    *ns, *name, flat)));
      }
      auto it = seen.find(flat);
      if (it != seen.end()) {
        if (it->second.namespace_ == *ns && it->second.name == *name) continue;
        return std::unexpected(ProxyError::transform_error(
            fmt::format("namespace tools {}/{} and {}/{} both flatten to {}; rename one of them",
                        it->second.namespace_, it->second.name, *ns, *name, flat)));
      }
      seen.emplace(std::move(flat), NamespacedName{*ns, *name});
    }
  }

  json::array flattened;
  flattened.reserve(list->size());
  std::set<std::string, std::less<>> added;
  for (const auto& tool : *list) {
    if (!is_namespace_tool(tool)) {
      flattened.push_back(tool);
      continue;
    }
    const auto* ns_value = tool.get_object().if_contains("name");
    if (!ns_value || !ns_value->is_string()) continue;
    // A blank namespace name gives nothing a reply could be mapped back to: its members go with it.
    auto ns = non_blank(tool.get_object(), "name");
    if (!ns) continue;
    for (auto& member : namespace_children(tool)) {
      auto name = function_member_name(member);
      if (!name) continue;
      std::string flat = flat_name(*ns, *name);
      if (!added.insert(flat).second) continue;
      member.get_object()["name"] = std::move(flat);
      flattened.push_back(std::move(member));
    }
  }
  (*o)["tools"] = std::move(flattened);
  flatten_input_namespace_calls(body);

  if (auto* choice = o->if_contains("tool_choice"); choice && choice->is_object()) {
    auto& c = choice->get_object();
    if (type_is(c, "namespace")) {
      *choice = "auto";
    } else if (auto ns = non_blank(c, "namespace")) {
      if (auto name = non_blank(c, "name")) {
        std::string flat = flat_name(*ns, *name);
        if (auto it = seen.find(flat); it != seen.end() && it->second == NamespacedName{*ns, *name}) {
          c["name"] = std::move(flat);
          c.stable_erase("namespace");
        }
      }
    }
  }
  return true;
}

bool restore_namespace_calls(json::value& value, const NamespaceMap& map) {
  if (auto* a = value.if_array()) {
    bool changed = false;
    for (auto& element : *a) changed = restore_namespace_calls(element, map) || changed;
    return changed;
  }
  auto* o = value.if_object();
  if (!o) return false;
  bool changed = false;
  if (!map.empty() && type_is(*o, "function_call")) {
    if (const auto* name = o->if_contains("name"); name && name->is_string()) {
      if (auto it = map.find(std::string_view(name->get_string())); it != map.end()) {
        (*o)["name"] = it->second.name;
        (*o)["namespace"] = it->second.namespace_;
        changed = true;
      }
    }
  }
  for (auto& member : *o) changed = restore_namespace_calls(member.value(), map) || changed;
  return changed;
}

}  // namespace larkspan::proxy::responses_namespace
