/*
 * Connects the forwarder and the endpoints to model routing, delegation, the official login and
 * the failover switch by filling their service structs with callbacks. `install` leaves two things
 * with the proxy service: the route table factory and a preparer that is called with a server's
 * state. The preparer fills the attempt, dialect and switching callbacks first, moves them into
 * the forwarder, and then builds the endpoints' services from the forwarding it gets back, so
 * these steps cannot change places. Callbacks that need the service or the server state hold it
 * weakly; the database and the hook objects are shared between servers.
 */
#include "providers/main_road/main_road.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <utility>

#include "proxy/convert/compaction.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/endpoints/account_passthrough.hpp"
#include "proxy/endpoints/endpoints.hpp"
#include "proxy/endpoints/official_auth.hpp"
#include "proxy/forward/forward_request.hpp"
#include "proxy/model_routing/convergence.hpp"
#include "proxy/model_routing/delegation_requests.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "proxy/relay/usage_recorder.hpp"
#include "service_identity/device_key.hpp"

namespace larkspan::providers::main_road {

namespace server = larkspan::proxy::server;
namespace endpoints = larkspan::proxy::endpoints;
namespace forward = larkspan::proxy::forward;
namespace failover_switch = larkspan::proxy::failover_switch;
namespace request_snapshot = larkspan::proxy::request_snapshot;
using larkspan::proxy::ProxyError;
using larkspan::proxy::ProxyResult;

namespace {

/// A request on the auto-delegation picker goes to the planner, with the delegation
/// instructions added to Responses requests that are not compaction triggers.
void use_delegation_planner(larkspan::proxy::upstream::ShapedBody& shaped,
                            const app_config::Provider& provider, std::string_view path) {
  namespace ad = larkspan::proxy::delegation;
  namespace mr = larkspan::proxy::model_routing;
  const auto model = shaped.model();
  if (!model) return;
  auto resolved = ad::resolve_picker_model(*model);
  if (!resolved) return;
  // The body is opened for editing only after both returns above, so a request that names no
  // picker model passes through untouched.
  auto& body = shaped.edit();
  bool injected = false;
  if (mr::is_responses_path(path) && !larkspan::proxy::convert::is_compaction_trigger(body)) {
    injected = ad::inject_delegation_instructions(body, resolved->instructions);
  }
  spdlog::info("[Codex] 智能分工：model {} → {} (provider={}, rules_injected={})", ad::kPickerSlug,
               resolved->model, provider.id, injected);
  // `get_object` does not check the kind, so the body must be an object here. The model is
  // replaced on every path, also when no instructions were added.
  body.get_object()["model"] = resolved->model;
}

/// Model routing's answers for the Chat Completions resend of managed connections.
void use_dialect_routing(larkspan::proxy::forward::DialectRouting& dialects) {
  namespace mr = larkspan::proxy::model_routing;
  dialects.is_picker_model = [](std::string_view model) {
    return larkspan::proxy::delegation::resolve_picker_model(model).has_value();
  };
  // A model without a routing entry is neither routed elsewhere nor pinned. This test asks for the
  // dialect worked out from the entry, while the pinned test below reads the entry's own
  // `upstream_dialect` field, so the two need not be opposites.
  dialects.routed_elsewhere = [](const app_config::Provider& provider, std::string_view model) {
    const auto entry = mr::find_routed_model(provider.id, model);
    if (!entry) return false;
    const auto dialect = mr::model_entry_dialect(*entry);
    return dialect == mr::ModelDialect::Chat || dialect == mr::ModelDialect::Anthropic;
  };
  dialects.pinned_to_responses = [](const app_config::Provider& provider, std::string_view model) {
    const auto entry = mr::find_routed_model(provider.id, model);
    return entry && entry->upstream_dialect == mr::ModelDialect::Responses;
  };
  dialects.is_official_slug = [](const app_config::Provider& provider, std::string_view model) {
    return mr::contains_ignore_case(model, larkspan::proxy::model_routing::official_slug_set(provider.id));
  };
}

/// The model-routing and official-login steps of every upstream attempt.
void use_model_routing(larkspan::proxy::upstream::AttemptServices& attempt) {
  namespace mr = larkspan::proxy::model_routing;
  // A pool entry routes only a managed connection's Responses requests: no other body is read.
  attempt.pool_wants_anthropic = [](const app_config::Provider& provider, std::string_view path,
                                    const larkspan::proxy::upstream::ShapedBody& body) {
    // The order of the operands keeps that rule: `body.view()` comes last, after the path and the
    // connection have passed. The Chat callback below depends on the same order.
    return mr::is_responses_path(path) && mr::is_managed_provider(provider) &&
           mr::routed_model_wants_anthropic(provider, path, body.view());
  };
  attempt.pool_wants_chat = [](const app_config::Provider& provider, std::string_view path,
                               const larkspan::proxy::upstream::ShapedBody& body) {
    return mr::is_responses_path(path) && mr::is_managed_provider(provider) &&
           mr::routed_model_wants_chat(provider, path, body.view());
  };
  attempt.resolve_picker_model = &use_delegation_planner;
  attempt.route_compaction = [](const app_config::Provider& provider, std::string_view path,
                                larkspan::proxy::upstream::ShapedBody& body,
                                bool anthropic) -> std::optional<larkspan::proxy::upstream::CompactionRoute> {
    // Only a managed connection's Responses or compaction requests converge: no other body is read.
    if (!(mr::is_compact_path(path) || mr::is_responses_path(path)) || !mr::is_managed_provider(provider))
      return std::nullopt;
    // This first judgement needs only the view; `edit()` follows once convergence is possible. A
    // wrong no here would skip convergence altogether, so the check may err only towards yes.
    if (!mr::may_converge(provider, path, body.view())) return std::nullopt;
    auto report = mr::converge_request(provider, path, body.edit(), anthropic);
    if (!report) return std::nullopt;
    mr::log_convergence(*report, provider.id);
    // The last member tells only whether the report holds a value for `image_input`, not what that
    // value is.
    return larkspan::proxy::upstream::CompactionRoute{report->max_output_tokens, report->model,
                                                      report->image_input.has_value()};
  };
  attempt.load_official_auth =
      [](const larkspan::http_client::Headers& headers) -> std::optional<std::string> {
    // The optional carries a refusal, not a login: text means the check refused, on either of the
    // two grounds below, and nullopt stands for every other outcome.
    auto checked = larkspan::proxy::endpoints::load_official_auth(headers);
    if (const auto* refused = std::get_if<larkspan::proxy::endpoints::OfficialAuthRefusedClient>(&checked)) {
      return refused->text;
    }
    if (const auto* refused = std::get_if<larkspan::proxy::endpoints::OfficialAuthRefusedLocal>(&checked)) {
      return refused->text;
    }
    return std::nullopt;
  };
}

// Every callback locks the weak pointer anew and has an answer for a service that is gone: the two
// switching calls return false, the tray refresh does nothing, and `exiting` returns true.
failover_switch::SwitchServices switching_of(std::weak_ptr<takeover::ProxyService> weak) {
  failover_switch::SwitchServices switching;
  switching.with_switch_lock =
      [weak](std::string_view kind,
             const std::function<failover_switch::SwitchResult()>& body) -> failover_switch::SwitchResult {
    auto service = weak.lock();
    if (!service) return false;
    // Locals are destroyed in reverse order, so the guard releases the switch lock while `service`
    // still keeps its owner alive. Declaring them the other way round would break that. The lock
    // is held until `body` has returned.
    auto guard = service->lock_switch(kind);
    return body();
  };
  switching.switch_provider_hot = [weak](std::string_view kind,
                                         std::string_view provider_id) -> failover_switch::SwitchResult {
    auto service = weak.lock();
    if (!service) return false;
    return takeover::switch_provider_hot(*service, kind, provider_id, false);
  };
  switching.request_tray_refresh = [weak] {
    if (auto service = weak.lock()) service->request_tray_refresh();
  };
  switching.exiting = [weak] {
    auto service = weak.lock();
    return !service || service->exiting();
  };
  return switching;
}

server::RouteTable route_table() {
  auto routes = server::RouteTable::standard();
  endpoints::install_routes(routes);
  // Set last, so that this handler is the one that stands for BackendApi, whatever the two steps
  // before it put there.
  routes.set_handler(server::RouteName::BackendApi, larkspan::proxy::account_passthrough::handle);
  return routes;
}

/// The endpoints' services of one server: its router's snapshots and provider chain,
/// and a usage recorder that follows the server's logging switch.
endpoints::EndpointServices endpoint_services(
    const std::shared_ptr<server::ProxyState>& state, const forward::Forwarding& forwarding,
    std::shared_ptr<database::Database> db,
    std::shared_ptr<const endpoints::OfficialFirstHooks> official_first,
    std::shared_ptr<const endpoints::QuorvelRoutingHooks> quorvel_routing) {
  endpoints::EndpointServices services;
  // Copied, because the recorder below takes `db` by move and leaves the parameter empty.
  services.sources.db = db;
  // Captures the router itself, not `forwarding`, which is a reference good only for this call.
  // Without a router there are no snapshots, and the provider callback below reports that no
  // providers are configured.
  services.sources.snapshots = [router = forwarding.router]() -> request_snapshot::RequestSnapshots* {
    return router ? router->snapshots() : nullptr;
  };
  services.sources.providers_with_health =
      [router = forwarding.router](
          const request_snapshot::RequestSnapshot& snapshot,
          std::string_view app_key) -> ProxyResult<std::vector<larkspan::proxy::upstream::ProviderRef>> {
    if (!router) return larkspan::proxy::error::fail(ProxyError::no_providers_configured());
    return forward::providers_with_health(*router, snapshot, app_key);
  };
  services.official_first = std::move(official_first);
  services.quorvel_routing = std::move(quorvel_routing);
  // The services are installed on this same state, so a strong reference inside the recorder could
  // keep the state alive through itself.
  std::weak_ptr<server::ProxyState> serving = state;
  // Once the server is gone (stopped), the switch it last showed holds: the rows of the replies
  // it answered are written an interval later, and a stop must not lose them.
  auto last_seen = std::make_shared<std::atomic<bool>>(state->config().enable_logging);
  services.recorder =
      std::make_shared<larkspan::proxy::relay::UsageRecorder>(std::move(db), [serving, last_seen] {
        // This local is the locked pointer, not the outer `state`, which must stay out of the
        // capture list.
        const auto state = serving.lock();
        if (!state) return last_seen->load(std::memory_order_relaxed);
        const bool on = state->config().enable_logging;
        // The stored value changes only when the recorder asks. For example, built with logging on
        // it starts as true; a question asked after logging was turned off stores false, and false
        // is still the answer once the server is gone. Relaxed order is enough, since the flag
        // guards no other data.
        last_seen->store(on, std::memory_order_relaxed);
        return on;
      });
  return services;
}

}  // namespace

void install(const std::shared_ptr<takeover::ProxyService>& service,
             std::shared_ptr<const larkspan::proxy::endpoints::OfficialFirstHooks> official_first,
             std::shared_ptr<const larkspan::proxy::endpoints::QuorvelRoutingHooks> quorvel_routing) {
  // The service stores the preparer below, so a shared pointer captured there would form a cycle
  // and the service would never be freed.
  std::weak_ptr<takeover::ProxyService> weak = service;
  auto db = service->database();
  service->set_route_table_factory(&route_table);
  // Each server gets its forwarding and its endpoints' services when it is built.
  service->set_server_preparer([weak, db, official_first,
                                quorvel_routing](const std::shared_ptr<server::ProxyState>& state) {
    forward::ForwardingServices services;
    endpoints::use_responses_preflight(services.attempt);
    // Made inside the preparer, so each server starts with a history store of its own.
    services.attempt.chat_history = std::make_shared<larkspan::proxy::chat::history::ChatHistoryStore>();
    services.attempt.sign_request = &service_identity::device_key::sign_forwarded_request;
    services.attempt.expand_compaction_items =
        [](larkspan::proxy::upstream::ShapedBody& body) -> std::size_t {
      namespace convert = larkspan::proxy::convert;
      const auto* facts = body.facts();
      // Known facts decide without a look at the body: `compaction_content` false returns 0 at
      // once. Only without facts is the view examined, and `edit()` is reached only when there may
      // be something to expand.
      if (facts ? !facts->compaction_content : !convert::may_expand_compaction_items(body.view())) return 0;
      return convert::expand_compaction_items(body.edit());
    };
    use_model_routing(services.attempt);
    use_dialect_routing(services.dialects);
    services.switching = switching_of(weak);
    // `services` is moved from here, so every callback must be set above this line. `db` is
    // copied, since the same lambda prepares the next server too.
    const auto forwarding = forward::install(*state, db, std::move(services));
    endpoints::install(*state, endpoint_services(state, *forwarding, db, official_first, quorvel_routing));
    // The counterpart of the BackendApi handler in `route_table`: the table names the handler,
    // this step prepares the state of the server it runs on.
    larkspan::proxy::account_passthrough::install(*state);
  });
}

}  // namespace larkspan::providers::main_road
