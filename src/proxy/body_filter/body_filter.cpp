#include "proxy/body_filter/body_filter.hpp"

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

namespace larkspan::proxy::body_filter {

namespace json = boost::json;

namespace {

bool is_schema_map(std::string_view last) {
  return last == "$defs" || last == "properties" || last == "definitions" || last == "patternProperties";
}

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
      list += "\"" + std::string(removed[i]) + "\"";
    }
    list += "]";
    spdlog::debug("[BodyFilter] 过滤私有参数: {}", list);
  }
  return out;
}

}  // namespace

json::value strip_private_params(const json::value& body) { return walk(body, {}); }

}  // namespace larkspan::proxy::body_filter
