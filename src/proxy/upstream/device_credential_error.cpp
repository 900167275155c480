#include "proxy/upstream/device_credential_error.hpp"

#include <boost/json/object.hpp>

#include "base/support/json_text.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/core/ui_language.hpp"
#include "service_identity/device_key.hpp"
#include "service_identity/origins.hpp"

namespace larkspan::proxy::upstream {

std::optional<std::string> device_credential_error(std::uint16_t status,
                                                   const ::larkspan::http_client::Headers& headers,
                                                   const std::optional<std::string>& body) {
  auto rejection = service_identity::device_key::classify_rejection(
      status, body ? std::string_view(*body) : std::string_view());
  if (!rejection || rejection->kind != service_identity::device_key::Rejection::Kind::Reconnect) {
    service_identity::device_key::apply_server_time(headers);
    return std::nullopt;
  }
  service_identity::device_key::mark_reconnect_required(rejection->code);
  boost::json::object error;
  const bool revoked = rejection->code == "credential_revoked";
  error["message"] = core::device_connection_rejected_text(core::ui_language_index(), rejection->code,
                                                           revoked, service_identity::origins::kServiceName);
  error["type"] = "invalid_request_error";
  error["code"] = rejection->code;
  boost::json::object reply;
  reply["error"] = std::move(error);
  return json_text::compact(reply);
}

}  // namespace larkspan::proxy::upstream
