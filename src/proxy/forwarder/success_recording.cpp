#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "proxy/access_log/outcome_slot.hpp"
#include "proxy/forwarder/forward_request.hpp"
#include "proxy/server/proxy_state.hpp"
#include "runtime/runtime.hpp"

namespace larkspan::proxy::forwarder {

namespace {

/// Reports a success to the breaker and the health table without holding up the reply.
void breaker_record_task(std::shared_ptr<routing::ProviderRouter> router, std::string provider_id, std::string app_type) {
  boost::asio::post(runtime::blocking_pool(), [router = std::move(router), id = std::move(provider_id),
                                               app = std::move(app_type)] {
    if (auto r = router->record_outcome(id, app, false, true, std::nullopt); !r) {
      spdlog::warn("[{}] 异步记录 Provider 成功结果失败: provider_id={}, error={}", app, id, r.error().display());
    }
  });
}

}  // namespace

ForwardSuccess record_attempt_success(const ForwardContext& context, const app_config::Provider& provider,
                                      std::string_view app_type, upstream::UpstreamReply reply,
                                      const http::Extensions& extensions, bool wait_for_breaker) {
  access_log::clear_error(extensions);
  const auto& forwarding = context.forwarding;

  if (!context.official_route && forwarding && forwarding->router) {
    if (wait_for_breaker) {
      if (auto r = forwarding->router->record_outcome(provider.id, app_type, true, true, std::nullopt); !r) {
        spdlog::warn("[{}] 记录 Provider 成功结果失败: provider_id={}, error={}", app_type, provider.id, r.error().display());
      }
    } else {
      breaker_record_task(forwarding->router, provider.id, std::string(app_type));
    }
  }

  if (context.state) {
    if (!context.official_route) context.state->set_current_provider(std::string(app_type), provider.id, provider.name);
    bool switch_needed = false;
    context.state->update_status([&](server::ProxyStatus& s) {
      ++s.success_requests;
      s.last_error.reset();
      if (!context.official_route && provider.id != context.current_provider_id) {
        ++s.failover_count;
        switch_needed = true;
      }
      server::recompute_success_rate(s);
    });
    if (switch_needed && forwarding && forwarding->db && forwarding->bookkeeping) {
      failover_switch::SwitchServices services;
      if (forwarding->services) services = forwarding->services->switching;
      failover_switch::spawn_switch_task(forwarding->db, std::move(services), std::string(app_type), provider.id,
                                         provider.name, forwarding->bookkeeping);
    }
  }
  return ForwardSuccess{std::move(reply), provider};
}

}  // namespace larkspan::proxy::forwarder
