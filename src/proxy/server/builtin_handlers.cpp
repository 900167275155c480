#include "proxy/server/builtin_handlers.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/support/redact.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/core/time_text.hpp"
#include "proxy/server/access_control.hpp"
#include "proxy/server/proxy_state.hpp"
#include "proxy/server/request_intake.hpp"

namespace larkspan::proxy::server {

boost::asio::awaitable<core::Reply> health_handler(std::shared_ptr<ProxyState>, core::Request&) {
  boost::json::object o;
  o["status"] = "healthy";
  o["timestamp"] = core::rfc3339_utc_now();
  co_return core::json_reply(200, o);
}

boost::asio::awaitable<core::Reply> status_handler(std::shared_ptr<ProxyState> state, core::Request&) {
  co_return core::json_reply(200, to_json(state->status()));
}

core::Reply no_route(const core::Request& request) {
  const std::string_view path = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
  boost::json::object inner;
  inner["type"] = "larkspan_no_route";
  // A path the access control could not strip (not a valid target) still holds the route
  // token, and a client may repeat it anywhere in the path.
  inner["message"] =
      core::no_route_text(core::ui_language_index(), request.method, redact::route_tokens_anywhere(path));
  boost::json::object outer;
  outer["error"] = std::move(inner);
  auto reply = core::json_reply(404, outer);
  reply.extensions.insert(RouteUnmatched{});
  return reply;
}

core::Reply mcp_get_refusal() {
  return core::text_reply(405, "This MCP server only supports POST (no server-initiated stream).");
}

core::Reply method_not_allowed(std::string_view allow) {
  core::Reply reply;
  reply.status = 405;
  if (!allow.empty()) reply.headers.append("allow", std::string(allow));
  return reply;
}

core::Reply payload_too_large() { return core::text_reply(413, "length limit exceeded"); }

std::string_view route_label(RouteName name) {
  switch (name) {
    case RouteName::Health:
      return "/health";
    case RouteName::Status:
      return "/status";
    case RouteName::ChatCompletions:
      return "/chat/completions";
    case RouteName::ImageGenerations:
      return "/images/generations";
    case RouteName::ImageEdits:
      return "/images/edits";
    case RouteName::Models:
      return "/models";
    case RouteName::Responses:
      return "/responses";
    case RouteName::ResponsesCompact:
      return "/responses/compact";
    case RouteName::AlphaSearch:
      return "/alpha/search";
    case RouteName::QuorvelMcp:
      return "/quorvel/mcp";
    case RouteName::LocalCliMcp:
      return "/local-cli/mcp";
    case RouteName::MissionMcp:
      return "/mission/mcp";
    case RouteName::SearchMcp:
      return "/mcp";
    case RouteName::BackendApi:
      return "/backend-api";
  }
  return "";
}

namespace {

boost::asio::awaitable<core::Reply> not_available(RouteName name, bool reads_own_body,
                                                  core::Request& request) {
  if (reads_own_body) {
    auto body = server::read_json_body(request);
    if (!body) co_return error::into_response(std::move(body.error()));
  }
  // Not a failure of the proxy: the feature is not built, which is what 501 says.
  auto reply = error::into_response(
      ProxyError::internal_error(fmt::format("{} is not available in this build", route_label(name))));
  reply.status = 501;
  co_return reply;
}

}  // namespace

namespace {

boost::asio::awaitable<core::Reply> run_adapted(std::shared_ptr<const ResultHandler> handler,
                                                std::shared_ptr<ProxyState> state, core::Request& request) {
  auto result = co_await (*handler)(std::move(state), request);
  if (!result) co_return error::into_response(std::move(result.error()));
  co_return std::move(*result);
}

}  // namespace

Handler adapt_result_handler(ResultHandler handler) {
  auto shared = std::make_shared<const ResultHandler>(std::move(handler));
  return [shared](std::shared_ptr<ProxyState> state, core::Request& request) {
    return run_adapted(shared, std::move(state), request);
  };
}

Handler not_available_handler(RouteName name, bool reads_own_body) {
  // Not a coroutine itself: the coroutine's frame copies what it needs.
  return [name, reads_own_body](std::shared_ptr<ProxyState>, core::Request& request) {
    return not_available(name, reads_own_body, request);
  };
}

}  // namespace larkspan::proxy::server
