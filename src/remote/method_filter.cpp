#include "remote/method_filter.hpp"

#include <algorithm>
#include <boost/json.hpp>

namespace larkspan::remote::method_filter {

boost::json::array published_denied() {
  boost::json::array out;
  for (auto prefix : DENIED_PREFIXES) out.emplace_back(prefix);
  for (auto method : DENIED_METHODS) out.emplace_back(method);
  return out;
}

boost::json::value refusal_reply(const boost::json::value& id, std::string_view method) {
  boost::json::object data;
  data["reason"] = "denied_by_larkspan";
  boost::json::object error;
  error["code"] = -32601;
  error["message"] = std::string(method) + " is not available over remote access";
  error["data"] = std::move(data);
  boost::json::object reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(error);
  return reply;
}

Verdict method_verdict(const boost::json::value& message) {
  const auto* object = message.if_object();
  if (object == nullptr) return Drop{};
  const auto* method_value = object->if_contains("method");
  if (method_value == nullptr || !method_value->is_string()) return Forward{};
  const std::string_view method = method_value->get_string();
  const auto* id = object->if_contains("id");
  if (method.starts_with(kOwnMethodPrefix)) {
    if (id == nullptr) return Drop{};
    const auto* params = object->if_contains("params");
    return HostMethod{std::string(method), *id, params ? *params : boost::json::value(nullptr)};
  }
  auto refuse = [&]() -> Verdict {
    if (id == nullptr) return Refuse{nullptr};
    return Refuse{refusal_reply(*id, method)};
  };
  for (auto prefix : DENIED_PREFIXES) {
    if (method.starts_with(prefix)) return refuse();
  }
  if (std::ranges::find(DENIED_METHODS, method) != DENIED_METHODS.end()) return refuse();
  if (std::ranges::find(ALLOWED_METHODS, method) != ALLOWED_METHODS.end()) return Forward{};
  return refuse();
}

}  // namespace larkspan::remote::method_filter
