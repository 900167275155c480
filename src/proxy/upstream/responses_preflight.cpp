#include "proxy/upstream/responses_preflight.hpp"

#include <boost/json.hpp>
#include <optional>
#include <vector>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/core/sse.hpp"

namespace larkspan::proxy::responses_preflight {

namespace json = boost::json;
using Kind = StreamStartVerdict::Kind;

namespace {

std::string_view string_member(const json::object& obj, std::string_view key) {
  if (const auto* v = obj.if_contains(key); v && v->is_string()) return v->get_string();
  return {};
}

StreamStartVerdict relay() { return {Kind::Relay, 0, {}}; }
StreamStartVerdict hold() { return {Kind::Hold, 0, {}}; }

}  // namespace

bool references_stored_state(const json::value& value) {
  if (const auto* obj = value.if_object()) {
    if (obj->contains("file_id") || obj->contains("encrypted_content")) return true;
    auto type = string_member(*obj, "type");
    if (type == "item_reference" || type == "compaction") return true;
    for (const auto& m : *obj)
      if (references_stored_state(m.value())) return true;
    return false;
  }
  if (const auto* arr = value.if_array()) {
    for (const auto& e : *arr)
      if (references_stored_state(e)) return true;
  }
  return false;
}

bool is_plain_tool(const json::value& tool) {
  const auto* obj = tool.if_object();
  if (!obj) return false;
  const auto* type = obj->if_contains("type");
  if (!type || !type->is_string()) return false;
  auto t = type->get_string();
  if (t == "function" || t == "custom") return true;
  if (t != "namespace") return false;
  const auto* tools = obj->if_contains("tools");
  if (!tools || !tools->is_array()) return false;
  for (const auto& inner : tools->get_array())
    if (!is_plain_tool(inner)) return false;
  return true;
}

bool check_request(const json::value& body) {
  const auto* obj = body.if_object();
  if (!obj) return false;
  const auto* store = obj->if_contains("store");
  if (!store || !store->is_bool() || store->get_bool()) return false;
  if (obj->contains("previous_response_id") || obj->contains("conversation")) return false;
  if (const auto* bg = obj->if_contains("background"); bg && (!bg->is_bool() || bg->get_bool())) return false;
  if (const auto* input = obj->if_contains("input"); input && references_stored_state(*input)) return false;
  if (const auto* tools = obj->if_contains("tools")) {
    if (!tools->is_array()) return false;
    for (const auto& t : tools->get_array())
      if (!is_plain_tool(t)) return false;
  }
  return true;
}

StreamStartVerdict classify_stream_start(std::string_view event_bytes) {
  if (!text::is_valid_utf8(event_bytes)) return relay();
  std::vector<std::string_view> data_lines;
  std::optional<std::string_view> event_name;
  sse::Lines lines(event_bytes);
  for (std::string_view line; lines.next(line);) {
    if (line.empty()) continue;
    if (line.front() == ':') continue;
    if (line.starts_with("data: ")) {
      data_lines.push_back(line.substr(6));
    } else if (line.starts_with("data:")) {
      data_lines.push_back(line.substr(5));
    } else if (line.starts_with("event: ") || line.starts_with("event:")) {
      if (event_name) return relay();
      event_name = line.starts_with("event: ") ? line.substr(7) : line.substr(6);
    } else {
      return relay();
    }
  }
  if (data_lines.empty()) return event_name ? relay() : hold();
  std::string data;
  for (std::size_t i = 0; i < data_lines.size(); ++i) {
    if (i) data.push_back('\n');
    data.append(data_lines[i]);
  }
  boost::system::error_code ec;
  auto parsed = json_read::parse(data, ec);
  if (ec || !parsed.is_object()) return relay();
  const auto& obj = parsed.get_object();
  const auto* type = obj.if_contains("type");
  if (!type || !type->is_string()) return relay();
  std::string_view t = type->get_string();
  if (event_name && *event_name != t) return relay();
  const auto* response = obj.if_contains("response");
  if (!response || !response->is_object()) return relay();
  if (const auto* output = response->get_object().if_contains("output");
      output && (!output->is_array() || !output->get_array().empty()))
    return relay();
  if (t == "response.created" || t == "response.in_progress" || t == "response.queued") return hold();
  if (t == "response.failed") {
    const auto* error = response->get_object().if_contains("error");
    if (!error || !error->is_object()) return relay();
    auto code = string_member(error->get_object(), "code");
    std::uint16_t status = 0;
    if (code == "server_error" || code == "internal_server_error") status = 502;
    if (code == "rate_limit_exceeded") status = 429;
    if (status == 0) return relay();
    json::object body;
    body["error"] = *error;
    return {Kind::Fail, status, json_text::compact(body)};
  }
  return relay();
}

}  // namespace larkspan::proxy::responses_preflight
