#include "workspace/host_lookup.hpp"

#include "workspace/service/service_client.hpp"

namespace larkspan::workspace {

boost::asio::awaitable<AppResult<protocol::HostWorkspace>> host_workspace_lookup(std::string typed) {
  auto hostname = protocol::validate_hostname(typed);
  if (!hostname) co_return fail(std::move(hostname.error()));
  auto origin = service::host_workspace_control_plane();
  if (!origin) co_return fail(std::move(origin.error()));
  service::ServiceRequest request;
  request.path = "/desktop/v1/host-workspace";
  request.query = std::pair<std::string, std::string>("hostname", *hostname);
  request.authenticated = false;
  service_identity::auth_sync::ManagedConnection control_plane{*origin, std::string()};
  auto sending = service::send_request(std::move(control_plane), std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail(std::move(sent.error()));
  auto answer = service::check_response_status(*sent);
  if (!answer) co_return fail(std::move(answer.error()));
  if (!*answer) co_return fail(AppError::msg("error_host_workspace_unavailable"));
  co_return protocol::parse_host_workspace(**answer, *hostname);
}

}  // namespace larkspan::workspace
