/*
 * Answers from the request's tool table whether a tool was declared enveloped, and hands that
 * answer to the overloads that take a bool. Call id and input are thus both derived from the same
 * decision.
 */
#include "proxy/convert/anthropic/tool_uses.hpp"

#include <boost/json.hpp>

#include "proxy/convert/anthropic/reply_mappings.hpp"
#include "proxy/convert/anthropic/tool_schema.hpp"

namespace larkspan::proxy::anthropic {

namespace json = boost::json;

bool uses_arguments_envelope(const convert::ChatToolTable& tools, std::string_view name) {
  // The table entry's flag settles it when set; otherwise the kept tools are searched by exact
  // name. The search goes on past a match that needs no envelope, so with duplicate names one
  // enveloped definition is enough.
  if (const auto* entry = tools.lookup(name); entry && entry->arguments_envelope) return true;
  for (const auto& tool : tools.tools) {
    const auto* t = tool.if_object();
    const auto* f = t ? t->if_contains("function") : nullptr;
    const auto* function = f ? f->if_object() : nullptr;
    if (!function) continue;
    const auto* n = function->if_contains("name");
    if (!n || !n->is_string() || n->get_string() != name) continue;
    const auto* parameters = function->if_contains("parameters");
    if (parameters && tool_schema::needs_arguments_envelope(*parameters)) return true;
  }
  return false;
}

std::string tool_call_id(const convert::ChatToolTable& tools, std::string_view name,
                         std::string_view upstream_id) {
  return tool_call_id(uses_arguments_envelope(tools, name), upstream_id);
}

namespace tool_schema {
ProxyResult<json::value> unwrap_arguments_envelope(const convert::ChatToolTable& tools, std::string_view name,
                                                   json::value input) {
  // The bool as first argument selects the other overload, so this does not call itself.
  return unwrap_arguments_envelope(uses_arguments_envelope(tools, name), name, std::move(input));
}
}  // namespace tool_schema

}  // namespace larkspan::proxy::anthropic
