#include "proxy/upstream/failure_texts.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"

namespace larkspan::proxy::upstream {
namespace json = boost::json;

ProxyError send_error_text(const ::larkspan::http_client::TransportError& error) {
  if (error.is_timeout()) return ProxyError::timeout("Upstream request timed out: " + error.message);
  if (error.is_connect()) return ProxyError::forward_failed("Upstream connection failed: " + error.message);
  return ProxyError::forward_failed("Failed to send the upstream request: " + error.message);
}

std::optional<std::string> error_envelope_text(std::string_view body) {
  // Read into an arena of the call's own: nothing of the tree outlives the check, so its nodes
  // are neither allocated one by one nor walked to be freed.
  unsigned char room[4096];
  json::monotonic_resource arena(room, sizeof room);
  boost::system::error_code ec;
  json::value v = json_read::parse(body, ec, &arena);
  if (ec) return std::nullopt;
  auto* o = v.if_object();
  if (!o) return std::nullopt;
  auto* type = o->if_contains("type");
  auto* err = o->if_contains("error");
  const bool envelope = (type && type->is_string() && type->get_string() == "error") || err;
  if (!envelope) return std::nullopt;
  const json::value& e = err ? *err : v;
  std::string type_text = "error";
  std::string message;
  if (auto* eo = e.if_object()) {
    if (auto* t = eo->if_contains("type"); t && t->is_string()) type_text = std::string(t->get_string());
  }
  if (auto* eo = e.if_object(); eo && eo->if_contains("message") && eo->at("message").is_string()) {
    message = std::string(eo->at("message").get_string());
  } else if (auto* s = e.if_string()) {
    message = std::string(*s);
  } else {
    message = json_text::compact(e);
  }
  return type_text + ": " + message;
}

}  // namespace larkspan::proxy::upstream
