// Namespace tools on the Responses road: flattens a request's namespace tools
// (and namespaced calls and tool choice) into plain functions for upstreams
// that take only plain tools, and maps flat names back in their replies.
// Called by the upstream attempt (xAI Responses providers) and the Responses
// endpoint's reply handling. Pure JSON work; never logs, fails only on a clash.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <vector>

#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::responses_namespace {

struct NamespacedName {
  std::string namespace_;  // trimmed
  std::string name;        // trimmed
  bool operator==(const NamespacedName&) const = default;
};

/// Flat name -> the namespace and name it stands for (one client request).
using NamespaceMap = std::map<std::string, NamespacedName, std::less<>>;

/// The members of a namespace tool: its "tools" when present (an array, else
/// none), otherwise its "children" array.
std::vector<boost::json::value> namespace_children(const boost::json::value& tool);

/// Every flat name the request's namespace tools give; the first pair wins.
NamespaceMap build_namespace_map(const boost::json::value& request);

/// Replaces namespace tools by their functions under flat names, flattens
/// namespaced calls of the input and a namespaced tool choice. On a name clash
/// the body is left exactly as it came and a conversion error is returned.
ProxyResult<bool> flatten_namespace_tools(boost::json::value& body);

/// Flat names for the namespaced function calls of the body's "input".
bool flatten_input_namespace_calls(boost::json::value& body);
bool flatten_namespace_call(boost::json::value& value);

/// Gives function calls named by a flat name of the map their name and namespace back.
bool restore_namespace_calls(boost::json::value& value, const NamespaceMap& map);

}  // namespace larkspan::proxy::responses_namespace
