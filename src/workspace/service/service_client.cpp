#include "workspace/service/service_client.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <charconv>

#include "accounts/connection_provision.hpp"
#include "base/runtime/frame_warning.hpp"
#include "base/support/json_read.hpp"
#include "service_identity/device_key.hpp"
#include "service_identity/provision.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::service {
namespace {

namespace hc = http_client;

bool unreserved_form(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '*';
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (unreserved_form(c))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string method_of(std::string_view method) {
  if (method == "PUT" || method == "POST" || method == "DELETE") return std::string(method);
  return "GET";
}

AppError failure(std::string text) { return AppError::msg(std::move(text)); }

}  // namespace

std::string encode_path_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::optional<std::string> service_error_message(std::string_view body) {
  boost::system::error_code ec;
  auto value = json_read::parse(body, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto& object = value.get_object();
  const boost::json::string* message = nullptr;
  if (auto* error = object.if_contains("error"); error && error->is_object()) {
    if (auto* m = error->get_object().if_contains("message"); m && m->is_string()) message = &m->get_string();
  }
  if (!message) {
    if (auto* m = object.if_contains("message"); m && m->is_string()) message = &m->get_string();
  }
  if (!message) return std::nullopt;
  const std::string cut = cut_chars(std::string_view(*message), 160);
  const auto trimmed = trim_unicode(cut);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

AppResult<std::string> host_workspace_control_plane() {
  auto origins = service_identity::provision::control_plane_origin();
  if (!origins) return fail(std::move(origins.error()));
  std::string origin = origins->empty() ? std::string() : origins->front();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty()) return fail(failure("lkdev control plane origin is not configured"));
  return origin;
}

LK_ASIO_FRAME_WARNING_OFF
boost::asio::awaitable<AppResult<ServiceResponse>> send_request(ManagedConnection connection,
                                                                ServiceRequest request) {
  auto url = service_identity::auth_sync::parse_service_origin(connection.service_origin, request.path);
  if (!url) co_return fail(std::move(url.error()));
  if (request.query) {
    url->push_back('?');
    url->append(form_encode(request.query->first));
    url->push_back('=');
    url->append(form_encode(request.query->second));
  }
  auto client = accounts::service_http_client(*url);
  if (!client) co_return fail(std::move(client.error()));
  const std::string method = method_of(request.method);
  bool retried = false;
  for (;;) {
    hc::Request outgoing;
    outgoing.method = method;
    outgoing.url = *url;
    outgoing.headers.set("accept", "application/json");
    outgoing.headers.set("cache-control", "no-store");
    outgoing.total_timeout = std::chrono::duration_cast<hc::Duration>(kRequestLimit);
    if (request.body) outgoing.body = *request.body;
    if (request.authenticated) {
      outgoing.headers.set("authorization", "Bearer " + connection.credential);
      service_identity::device_key::sign_request_builder(outgoing, connection.credential);
    }
    if (request.body) outgoing.headers.set("content-type", "application/json");
    auto sending = client->send(std::move(outgoing));
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(failure("workspace request failed: " + sent.error().message));
    auto& response = *sent;
    if (auto length = response.headers().get("content-length")) {
      std::uint64_t declared = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec == std::errc() && declared > kAnswerCap)
        co_return fail(failure("workspace response is too large"));
    }
    std::string body;
    for (;;) {
      auto reading = response.next();
      auto piece = co_await std::move(reading);
      if (!piece) co_return fail(failure("workspace response read failed: " + piece.error().message));
      if (!*piece) break;
      if (body.size() + (*piece)->size() > kAnswerCap)
        co_return fail(failure("workspace response is too large"));
      body += **piece;
    }
    const std::uint16_t status = response.status();
    if (request.authenticated && !retried && (status == 401 || status == 403) &&
        service_identity::device_key::observe_response(status, response.headers(), body)) {
      retried = true;
      continue;
    }
    co_return ServiceResponse{std::move(body), status};
  }
}
LK_ASIO_FRAME_WARNING_ON

Answer check_response_status(const ServiceResponse& response) {
  const auto status = response.status;
  if (status >= 200 && status <= 299) return std::optional<std::string>(response.body);
  if (status == 404 || status == 501) return std::optional<std::string>();
  if (status == 401 || status == 403) {
    auto rejection = service_identity::device_key::classify_rejection(status, response.body);
    if (rejection && rejection->kind == service_identity::device_key::Rejection::Kind::Reconnect) {
      service_identity::device_key::mark_reconnect_required(rejection->code);
      return fail(failure("lkdev refused this device; reconnect with a new code (" + rejection->code + ")"));
    }
    if (auto message = service_error_message(response.body))
      return fail(failure("workspace request was not authorized (" + *message + ")"));
    return fail(failure("workspace request was not authorized"));
  }
  if (auto message = service_error_message(response.body))
    return fail(failure(fmt::format("workspace request failed: HTTP {} ({})", status, *message)));
  return fail(failure(fmt::format("workspace request failed: HTTP {}", status)));
}

boost::asio::awaitable<Answer> get_json(ManagedConnection connection, std::string path) {
  ServiceRequest request;
  request.path = std::move(path);
  auto sending = send_request(std::move(connection), std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail(std::move(sent.error()));
  co_return check_response_status(*sent);
}

namespace {
boost::asio::awaitable<Answer> send_mapped(ManagedConnection connection, std::string method, std::string path,
                                           std::string body) {
  ServiceRequest request;
  request.path = std::move(path);
  request.method = std::move(method);
  request.body = std::move(body);
  auto sending = send_request(std::move(connection), std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail(std::move(sent.error()));
  co_return check_response_status(*sent);
}
}  // namespace

boost::asio::awaitable<AppResult<void>> put_json(ManagedConnection connection, std::string path,
                                                 std::string body) {
  auto sending = send_mapped(std::move(connection), "PUT", std::move(path), std::move(body));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer.error()));
  co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> put_json_required(ManagedConnection connection, std::string path,
                                                          std::string body) {
  const std::string shown = path;
  auto sending = send_mapped(std::move(connection), "PUT", std::move(path), std::move(body));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer.error()));
  if (!*answer) co_return fail(failure("the console did not accept the upload to " + shown));
  co_return AppResult<void>{};
}

boost::asio::awaitable<Answer> complete_command(ManagedConnection connection, std::string id,
                                                std::string body) {
  std::string path = "/desktop/v1/commands/" + encode_path_segment(id) + "/complete";
  auto sending = send_mapped(std::move(connection), "POST", std::move(path), std::move(body));
  co_return co_await std::move(sending);
}

boost::asio::awaitable<AppResult<void>> complete_reclaim_command(ManagedConnection connection, std::string id,
                                                                 std::string body) {
  auto sending = complete_command(std::move(connection), id, std::move(body));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer.error()));
  if (!*answer) co_return fail(failure("the console no longer has command " + id + "; nothing was wiped"));
  co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<ServiceResponse>> send_json_body(ManagedConnection connection,
                                                                  std::string method, std::string path,
                                                                  std::string body) {
  ServiceRequest request;
  request.path = std::move(path);
  request.method = std::move(method);
  request.body = std::move(body);
  auto sending = send_request(std::move(connection), std::move(request));
  co_return co_await std::move(sending);
}

}  // namespace larkspan::workspace::service
