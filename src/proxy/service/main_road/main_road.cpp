#include "proxy/service/main_road/main_road.hpp"

#include <mutex>
#include <utility>

#include "proxy/endpoints/account_passthrough.hpp"
#include "proxy/convert/compaction.hpp"
#include "proxy/endpoints/endpoints.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/forward/forward_request.hpp"
#include "proxy/relay/usage_recorder.hpp"
#include "proxy/endpoints/official_auth.hpp"
#include "proxy/model_routing/convergence.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "service_identity/device_key.hpp"

namespace larkspan::services::main_road {

namespace asio = boost::asio;
namespace server = larkspan::proxy::server;
namespace endpoints = larkspan::proxy::endpoints;
namespace forwarder = larkspan::proxy::forwarder;
namespace failover_switch = larkspan::proxy::failover_switch;
namespace routing = larkspan::proxy::routing;
using larkspan::proxy::ProxyError;
using larkspan::proxy::ProxyResult;

namespace {

/// The state of the one server a route table belongs to, learnt from its first
/// model request (the table is built before the server and its state exist).
class ServerCell {
 public:
  void remember(const std::shared_ptr<server::ProxyState>& state) {
    std::lock_guard guard(mutex_);
    if (state_.expired()) state_ = state;
  }
  std::shared_ptr<server::ProxyState> state() const {
    std::lock_guard guard(mutex_);
    return state_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<server::ProxyState> state_;
};

/// The model-routing and official-login steps of every upstream attempt.
void use_model_routing(larkspan::proxy::upstream::AttemptServices& attempt) {
  namespace mr = larkspan::proxy::model_routing;
  attempt.pool_wants_anthropic = &mr::routed_model_wants_anthropic;
  attempt.pool_wants_chat = &mr::routed_model_wants_chat;
  attempt.route_compaction = [](const app_config::Provider& provider, std::string_view path, boost::json::value& body,
                                bool anthropic) -> std::optional<larkspan::proxy::upstream::CompactionRoute> {
    auto report = mr::converge_request(provider, path, body, anthropic);
    if (!report) return std::nullopt;
    mr::log_convergence(*report, provider.id);
    return larkspan::proxy::upstream::CompactionRoute{report->max_output_tokens, report->model,
                                                      report->image_input.has_value()};
  };
  attempt.load_official_auth = [](const larkspan::http_client::Headers& headers) -> std::optional<std::string> {
    auto checked = larkspan::proxy::models_catalog::load_official_auth(headers);
    if (const auto* refused = std::get_if<larkspan::proxy::models_catalog::OfficialAuthRefusedClient>(&checked)) {
      return refused->text;
    }
    if (const auto* refused = std::get_if<larkspan::proxy::models_catalog::OfficialAuthRefusedLocal>(&checked)) {
      return refused->text;
    }
    return std::nullopt;
  };
}

failover_switch::SwitchServices switching_of(std::weak_ptr<proxy::ProxyService> weak) {
  failover_switch::SwitchServices switching;
  switching.with_switch_lock = [weak](std::string_view kind, const std::function<failover_switch::SwitchResult()>& body)
      -> failover_switch::SwitchResult {
    auto service = weak.lock();
    if (!service) return false;
    auto guard = service->lock_switch(kind);
    return body();
  };
  switching.switch_provider_hot = [weak](std::string_view kind,
                                         std::string_view provider_id) -> failover_switch::SwitchResult {
    auto service = weak.lock();
    if (!service) return false;
    return proxy::switch_provider_hot(*service, kind, provider_id, false);
  };
  switching.exiting = [weak] {
    auto service = weak.lock();
    return !service || service->exiting();
  };
  return switching;
}

asio::awaitable<std::expected<endpoints::Forwarded, endpoints::ForwardFailed>> forward(
    std::shared_ptr<server::ProxyState> state, endpoints::ForwardCall call) {
  if (call.context == nullptr) {
    co_return std::unexpected(endpoints::ForwardFailed{ProxyError::internal_error("missing request context"), {}});
  }
  auto context = forwarder::context_for(std::move(state), *call.context);
  if (call.official_route) {
    context.official_route = true;
    context.max_attempts = 1;
  }
  forwarder::ForwardRequest request;
  request.headers = std::move(call.headers);
  request.providers = std::move(call.providers);
  request.body = std::move(call.body);
  request.method = std::move(call.method);
  request.context = &context;
  request.path = std::move(call.path);
  request.extensions = call.extensions;
  auto outcome = co_await forwarder::forward_request(std::move(request));
  if (!outcome) {
    co_return std::unexpected(
        endpoints::ForwardFailed{std::move(outcome.error().error), std::move(outcome.error().provider)});
  }
  co_return endpoints::Forwarded{std::move(outcome->reply), std::move(outcome->provider), nullptr};
}

server::RouteTable route_table(const std::shared_ptr<database::Database>& db,
                               std::shared_ptr<const endpoints::OfficialFirstHooks> official_first) {
  auto cell = std::make_shared<ServerCell>();
  auto services = std::make_shared<endpoints::EndpointServices>();
  services->sources.db = db;
  services->sources.snapshots = [cell]() -> routing::RequestSnapshots* {
    auto state = cell->state();
    auto forwarding = state ? forwarder::forwarding_of(*state) : nullptr;
    return forwarding && forwarding->router ? forwarding->router->snapshots() : nullptr;
  };
  services->sources.providers_with_health = [cell](const routing::RequestSnapshot& snapshot, std::string_view app_key)
      -> ProxyResult<std::vector<app_config::Provider>> {
    auto state = cell->state();
    auto forwarding = state ? forwarder::forwarding_of(*state) : nullptr;
    if (!forwarding || !forwarding->router) return larkspan::proxy::error::fail(ProxyError::no_providers_configured());
    return forwarder::providers_with_health(*forwarding->router, snapshot, app_key);
  };
  services->forward = &forward;
  services->official_first = std::move(official_first);
  services->recorder = std::make_shared<larkspan::proxy::response_processor::UsageRecorder>(db, [cell] {
    auto state = cell->state();
    return state && state->config().enable_logging;
  });

  auto routes = server::RouteTable::standard();
  endpoints::install_routes(routes, services);
  routes.set_handler(server::RouteName::BackendApi, larkspan::proxy::account_passthrough::handle);
  // Any model route may be the server's first request, a compaction included.
  for (auto name : {server::RouteName::Responses, server::RouteName::ResponsesCompact,
                    server::RouteName::ChatCompletions, server::RouteName::Models}) {
    server::Handler inner;
    for (const auto& route : routes.routes()) {
      if (route.name == name) inner = route.handler;
    }
    routes.set_handler(name, [cell, inner](std::shared_ptr<server::ProxyState> state, larkspan::proxy::http::Request& request) {
      cell->remember(state);
      return inner(std::move(state), request);
    });
  }
  return routes;
}

}  // namespace

void install(const std::shared_ptr<proxy::ProxyService>& service,
             std::shared_ptr<const larkspan::proxy::endpoints::OfficialFirstHooks> official_first) {
  std::weak_ptr<proxy::ProxyService> weak = service;
  auto db = service->database();
  service->set_route_table_factory([db, official_first] { return route_table(db, official_first); });
  service->set_server_preparer([weak, db](const std::shared_ptr<server::ProxyState>& state) {
    forwarder::ForwardingServices services;
    endpoints::use_responses_preflight(services.attempt);
    services.attempt.chat_history = std::make_shared<larkspan::proxy::codex_chat_history::ChatHistoryStore>();
    services.attempt.sign_request = &lk_dev_device_key::sign_forwarded_request;
    services.attempt.expand_compaction_items = [](boost::json::value& body) {
      return larkspan::proxy::compaction::expand_compaction_items(body);
    };
    use_model_routing(services.attempt);
    services.switching = switching_of(weak);
    forwarder::install(*state, db, std::move(services));
    larkspan::proxy::account_passthrough::install(*state);
  });
}

}  // namespace larkspan::services::main_road
