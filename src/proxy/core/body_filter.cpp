/*
 * Removes members whose names begin with an underscore from a JSON body, at any depth. There is a
 * copying walk, an in-place walk and a walk that only asks whether anything would go. All three
 * hand down the name of the enclosing member and share the two rule functions below, so a new
 * exception belongs there.
 */
#include "proxy/core/body_filter.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace larkspan::proxy::body_filter {

namespace json = boost::json;

namespace {

// The keys under these names are chosen by the schema's writer, so an underscore is no private
// mark there. The exemption covers one level: {"properties":{"_id":{"_x":1}}} becomes
// {"properties":{"_id":{}}}.
bool is_schema_map(std::string_view last) {
  return last == "$defs" || last == "properties" || last == "definitions" || last == "patternProperties";
}

// These values are data or schema literals that must arrive unaltered, private-looking names
// included. "input" is exempt only as an object; as an array its elements are filtered like the
// rest.
bool kept_verbatim(std::string_view name, const json::value& value) {
  if (name == "input") return value.is_object();
  if (name == "args" || name == "enum" || name == "const" || name == "default" || name == "example" ||
      name == "examples" || name == "arguments" || name == "output")
    return value.is_array() || value.is_object();
  return false;
}

json::value walk(const json::value& v, std::string_view last_name) {
  if (const auto* arr = v.if_array()) {
    json::array out;
    out.reserve(arr->size());
    // Elements inherit the name of their array, so the schema rule looks through arrays.
    for (const auto& e : *arr) out.push_back(walk(e, last_name));
    return out;
  }
  const auto* obj = v.if_object();
  if (!obj) return v;
  bool schema_map = is_schema_map(last_name);
  json::object out;
  out.reserve(obj->size());
  std::vector<std::string_view> removed;
  for (const auto& m : *obj) {
    std::string_view key = m.key();
    if (!schema_map && !key.empty() && key.front() == '_') {
      removed.push_back(key);
      continue;
    }
    // Not applied inside a schema map, where "default" or "input" is just a property name and its
    // schema still has to be filtered.
    if (!schema_map && kept_verbatim(key, m.value())) {
      out.emplace(key, m.value());
      continue;
    }
    out.emplace(key, walk(m.value(), key));
  }
  if (!removed.empty() && spdlog::should_log(spdlog::level::debug)) {
    std::string list = "[";
    for (std::size_t i = 0; i < removed.size(); ++i) {
      if (i) list += ", ";
      list.append("\"").append(removed[i]).append("\"");
    }
    list += "]";
    spdlog::debug("[BodyFilter] 过滤私有参数: {}", list);
  }
  return out;
}

void log_removed(const std::vector<std::string>& removed) {
  if (removed.empty() || !spdlog::should_log(spdlog::level::debug)) return;
  std::string list = "[";
  for (std::size_t i = 0; i < removed.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + removed[i] + "\"";
  }
  list += "]";
  spdlog::debug("[BodyFilter] 过滤私有参数: {}", list);
}

void walk_in_place(json::value& v, std::string_view last_name) {
  if (auto* arr = v.if_array()) {
    for (auto& e : *arr) walk_in_place(e, last_name);
    return;
  }
  auto* obj = v.if_object();
  if (!obj) return;
  const bool schema_map = is_schema_map(last_name);
  bool any_private = false;
  if (!schema_map) {
    // Looking first means an object without private names is not rebuilt.
    for (const auto& m : *obj) {
      if (!m.key().empty() && m.key().front() == '_') {
        any_private = true;
        break;
      }
    }
  }
  if (any_private) {
    // Erasing from a Boost.JSON object moves its last member into the hole:
    // rebuild this one object in order instead, moving the kept values.
    json::object kept(obj->storage());
    kept.reserve(obj->size());
    // Names are copied, not viewed as in walk, because the old object and its keys are gone by the
    // time they are logged.
    std::vector<std::string> removed;
    for (auto& m : *obj) {
      if (!m.key().empty() && m.key().front() == '_') {
        removed.emplace_back(m.key());
        continue;
      }
      kept.emplace(m.key(), std::move(m.value()));
    }
    *obj = std::move(kept);
    log_removed(removed);
  }
  // Runs after the rebuild, so only surviving members are visited.
  for (auto& m : *obj) {
    if (!schema_map && kept_verbatim(m.key(), m.value())) continue;
    walk_in_place(m.value(), m.key());
  }
}

// Checks an object's own names before descending, which finds a shallow match without walking
// large members. It must skip just what the strip walks skip, or callers would be told of changes
// that never happen.
bool any_private_in(const json::value& v, std::string_view last_name) {
  if (const auto* arr = v.if_array()) {
    for (const auto& e : *arr) {
      if (any_private_in(e, last_name)) return true;
    }
    return false;
  }
  const auto* obj = v.if_object();
  if (!obj) return false;
  const bool schema_map = is_schema_map(last_name);
  for (const auto& m : *obj) {
    if (!schema_map && !m.key().empty() && m.key().front() == '_') return true;
  }
  for (const auto& m : *obj) {
    if (!schema_map && kept_verbatim(m.key(), m.value())) continue;
    if (any_private_in(m.value(), m.key())) return true;
  }
  return false;
}

}  // namespace

// The root has no enclosing name, so its own members are always subject to the underscore rule.
bool has_private_params(const json::value& body) { return any_private_in(body, {}); }

json::value strip_private_params(const json::value& body) { return walk(body, {}); }

void strip_private_params_in_place(json::value& body) { walk_in_place(body, {}); }

}  // namespace larkspan::proxy::body_filter
