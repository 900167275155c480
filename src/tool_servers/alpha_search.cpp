/*
 * Answers a search request by forwarding it to the providers of the failover chain and, where that
 * is refused in certain ways, by a degraded search through the bridge. alpha_search decides the
 * order: providers remembered as lacking the endpoint lead to the degraded search first, with the
 * native forward as fallback; otherwise it is the other way round. The bridge's memory of such
 * providers is written and cleared here according to how the native forward ends. Failures end as
 * a reply, not as an exception.
 */
#include "tool_servers/alpha_search.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "proxy/core/after_reply.hpp"
#include "proxy/endpoints/endpoints.hpp"
#include "proxy/forward/forward_request.hpp"
#include "proxy/relay/failed_forward.hpp"
#include "proxy/relay/response_processor.hpp"
#include "proxy/server/failed_request.hpp"
#include "proxy/server/proxy_state.hpp"
#include "proxy/server/request_intake.hpp"
#include "tool_servers/alpha_search_bridge.hpp"
#include "tool_servers/search_context.hpp"

namespace larkspan::tool_servers::alpha_search {

namespace asio = boost::asio;
namespace json = boost::json;
namespace bridge = alpha_search_bridge;
namespace forward = proxy::forward;
using proxy::ProxyError;
using proxy::ProxyResult;
namespace core = proxy::core;

namespace {

core::Reply answer(ProxyResult<core::Reply> result) {
  if (result) return std::move(*result);
  return proxy::error::into_response(std::move(result.error()));
}

// Broader than is_unsupported_error: a 400 or 422 gets a degraded search for this request without
// marking the provider. Statuses such as 401 or 429, and errors that are not an upstream's answer,
// go back to the client.
bool may_degrade(const ProxyError& error) {
  if (error.kind != proxy::ProxyErrorKind::UpstreamError) return false;
  switch (error.status) {
    case 400:
    case 404:
    case 405:
    case 422:
    case 500:
    case 501:
      return true;
    default:
      return false;
  }
}

}  // namespace

asio::awaitable<ProxyResult<core::Reply>> degraded_search(
    const core::Headers& headers, const std::shared_ptr<proxy::server::ProxyState>& state,
    proxy::handler_context::HandlerContext& context, const json::value& body, std::string_view endpoint,
    core::Extensions& extensions) {
  const bridge::SearchRequest request{headers, body, endpoint, context, state, extensions};
  if (bridge::use_personal_route()) {
    auto personal = co_await bridge::personal_route(request);
    // Only a failure moves on to the bridge, and its error is just logged: the caller then sees
    // the bridge's result alone.
    if (personal) co_return personal;
    spdlog::warn("[{}] 个人官方账号搜索失败，回退中转站桥接: {}", "ASB-004",
                 proxy::error::error_log_summary(personal.error()));
  }
  co_return co_await bridge::run_bridge(request);
}

asio::awaitable<core::Reply> alpha_search(std::shared_ptr<proxy::server::ProxyState> state,
                                          core::Request& request) {
  auto body = proxy::server::read_json_body(request);
  if (!body) co_return proxy::error::into_response(std::move(body.error()));
  const auto services = state ? proxy::endpoints::endpoints_of(*state) : nullptr;
  auto built = co_await codex_search_context(state, request.headers, *body);
  if (!built) co_return proxy::error::into_response(std::move(built.error()));
  auto& context = *built;
  // A named local lives until the coroutine ends, across each await below; a temporary would be
  // gone at the end of this statement.
  const proxy::server::ClientLeftRow left_row(request, services ? services->sources.db : nullptr, context,
                                              false);
  const std::string endpoint = proxy::server::path_with_query(request, "/alpha/search");

  bool degraded_tried = false;
  if (bridge::skip_native_search(context.failover_chain)) {
    // Copies, because the native forward below still needs the request as it came if this attempt
    // fails.
    core::Headers headers = request.headers;
    core::Extensions extensions = request.extensions;
    auto searched = co_await degraded_search(headers, state, context, *body, endpoint, extensions);
    if (searched) co_return std::move(*searched);
    spdlog::warn("[{}] Alpha Search 降级失败，回退到 /alpha/search 透传: {}", "ASB-002",
                 proxy::error::error_log_summary(searched.error()));
    // Keeps a refusal of the native forward from starting the same degraded search a second time.
    degraded_tried = true;
  }

  auto forward_context = forward::context_for(state, context);
  forward::ForwardRequest outgoing;
  outgoing.method = request.method;
  outgoing.path = endpoint;
  outgoing.headers = request.headers;
  // Copied rather than moved: the degraded search after a refusal reads the body again.
  outgoing.body = *body;
  core::Extensions forward_extensions = request.extensions;
  // The request holds only pointers to these extensions and to forward_context, so both must stay
  // alive until the forward has finished.
  outgoing.extensions = &forward_extensions;
  outgoing.providers = context.failover_chain;
  outgoing.context = &forward_context;
  auto outcome = co_await forward::forward_request(std::move(outgoing));
  if (!outcome) {
    auto& failure = outcome.error();
    // An error without a provider leaves the one already in the context.
    if (failure.provider) context.provider = failure.provider;
    // Recorded before the choice to degrade, so the refused native attempt is noted even when a
    // degraded search then answers. It also has to come before the error is moved into a reply.
    proxy::server::record_failed_request(services ? services->sources.db : nullptr, context, false,
                                         failure.error);
    if (!may_degrade(failure.error)) {
      co_return answer(
          proxy::relay::proxy_error_response(context, endpoint, std::move(failure.error), std::nullopt));
    }
    // The mark makes later requests consult skip_native_search with this provider known as
    // unsupported.
    if (bridge::is_unsupported_error(failure.error)) bridge::mark_unsupported(*context.provider);
    if (degraded_tried) {
      co_return answer(
          proxy::relay::proxy_error_response(context, endpoint, std::move(failure.error), std::nullopt));
    }
    spdlog::info("[{}] 上游拒绝 /alpha/search（{}），按设置降级执行搜索", "ASB-001",
                 proxy::error::error_log_summary(failure.error));
    // Nothing is forwarded after this attempt, so the request's own headers and extensions are
    // passed without copies.
    auto searched =
        co_await degraded_search(request.headers, state, context, *body, endpoint, request.extensions);
    if (searched) co_return std::move(*searched);
    spdlog::warn("[{}] Alpha Search 降级失败，返回上游原始错误: {}", "ASB-003",
                 proxy::error::error_log_summary(searched.error()));
    // The client gets the native refusal, which is still intact because each move of it happens in
    // a branch that returns.
    co_return answer(
        proxy::relay::proxy_error_response(context, endpoint, std::move(failure.error), std::nullopt));
  }

  auto& forwarded = *outcome;
  // Set before relay_context is called, since that builds its result from this context.
  context.provider = forwarded.provider;
  context.upstream_model = forwarded.reply.request_model;
  // A success outdates an earlier mark, so the provider is tried natively again.
  bridge::clear_unsupported(*forwarded.provider);
  auto relay = proxy::endpoints::relay_context(context, request.headers);
  // Taken from the request's own extensions, not from the copy handed to the forward.
  relay.after_reply = core::after_reply_of(request.extensions);
  relay.rows = request.extensions.get_shared<database::WriteBundle>();
  std::shared_ptr<proxy::relay::UsageRecorder> recorder = services ? services->recorder : nullptr;
  auto relayed =
      co_await proxy::relay::relay_response(std::move(forwarded.reply.response), relay, std::move(recorder),
                                            proxy::json_canonical::responses_descriptor());
  co_return answer(std::move(relayed));
}

}  // namespace larkspan::tool_servers::alpha_search
