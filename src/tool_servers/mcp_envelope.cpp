/*
 * Builds the JSON-RPC and tool result objects from their parts and reads optional request members,
 * without keeping any state between calls.
 */
#include "tool_servers/mcp_envelope.hpp"

#include <boost/json.hpp>

namespace larkspan::tool_servers::mcp {

namespace json = boost::json;

const json::value* at_pointer(const json::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  // The error-code overload reports a missing path as null where the other form would throw.
  return value.find_pointer(pointer, ec);
}

std::string_view negotiate_protocol_version(const json::value& message) {
  const auto* asked = at_pointer(message, "/params/protocolVersion");
  if (asked && asked->is_string()) {
    for (auto version : kProtocolVersions) {
      // Returns the table's own entry, not the request's string, so the view stays valid after the
      // message is gone.
      if (asked->get_string() == version) return version;
    }
  }
  // A missing, non-string or unlisted version ends here: "1.0" is answered with "2025-06-18".
  return kProtocolVersions.front();
}

json::object result_response(const json::value& id, json::value result) {
  json::object out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

json::object error_response(const json::value& id, std::int64_t code, std::string_view message) {
  json::object error;
  error["code"] = code;
  error["message"] = message;
  json::object out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

json::object tool_result(std::string_view text, bool is_error) {
  json::object part;
  part["type"] = "text";
  part["text"] = text;
  json::object out;
  out["content"] = json::array{std::move(part)};
  out["isError"] = is_error;
  return out;
}

}  // namespace larkspan::tool_servers::mcp
