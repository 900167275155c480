// The auto-delegation planner resend: a sub-agent request on a role model that
// failed upstream in a way a stronger model may get past is sent once more, to
// the same provider, on the planner model. Decides and builds the planner body;
// the provider loop sends it. Never fails: a missing piece means "no resend".
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "proxy/core/proxy_error.hpp"
#include "settings/app_config/provider.hpp"
#include "settings/feature_settings.hpp"

namespace larkspan::proxy::forward {

struct PlannerFallback {
  std::string role_model;
  boost::json::value body;
  std::string planner_model;
};

/// The planner resend of a failed sub-agent request, or none.
std::optional<PlannerFallback> plan_auto_delegation(const app_config::Provider& provider,
                                                    const boost::json::value& body, const ProxyError& error);
/// The same with given settings (the settings are read only when the earlier tests hold).
std::optional<PlannerFallback> plan_auto_delegation_with(const app_config::Provider& provider,
                                                         const boost::json::value& body,
                                                         const ProxyError& error,
                                                         const settings::AutoDelegationSettings& settings);

}  // namespace larkspan::proxy::forward
