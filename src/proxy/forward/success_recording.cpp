#include <spdlog/spdlog.h>

#include "base/support/text.hpp"
#include "proxy/access_log/outcome_slot.hpp"
#include "proxy/forward/dialect_fallback.hpp"
#include "proxy/forward/forward_request.hpp"
#include "proxy/server/proxy_state.hpp"

namespace larkspan::proxy::forward {

ForwardSuccess record_attempt_success(const ForwardContext& context, const upstream::ProviderRef& served,
                                      std::string_view app_type, upstream::UpstreamReply reply,
                                      const core::Extensions& extensions, bool wait_for_breaker,
                                      SuccessKind kind) {
  const auto& provider = *served;
  // A native success ends a run of weak refusals: only refusals in a row teach a dialect.
  if (kind == SuccessKind::Native && reply.request_model) {
    clear_dialect_strikes(provider.id, text::trim(*reply.request_model));
  }
  access_log::clear_error(extensions);
  const auto& forwarding = context.forwarding;

  // The breaker counts the success at once; the health row joins the request's other rows.
  if (forwarding && forwarding->router) {
    if (!context.official_route) {
      forwarding->router->report_outcome(provider.id, app_type, wait_for_breaker, true, std::nullopt,
                                         extensions.get<database::WriteBundle>());
    } else {
      // The official route counts nothing in the breakers; a permit it holds goes back all the same.
      forwarding->router->release_permit(provider.id, app_type, wait_for_breaker);
    }
  }

  if (context.state) {
    if (!context.official_route)
      context.state->set_current_provider(std::string(app_type), provider.id, provider.name);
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
      failover_switch::spawn_switch_task(forwarding->db, std::move(services), std::string(app_type),
                                         provider.id, provider.name, forwarding->bookkeeping);
    }
  }
  return ForwardSuccess{std::move(reply), served};
}

}  // namespace larkspan::proxy::forward
