#include "proxy/forward/planner_fallback.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>

#include "base/support/text.hpp"
#include "proxy/model_routing/delegation_requests.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::forward {

namespace json = boost::json;
namespace ad = delegation;

namespace {

bool planner_may_help(const app_config::Provider& provider, const ProxyError& error) {
  if (error.kind != ProxyErrorKind::UpstreamError) return false;
  const auto s = error.status;
  if (s == 400 || s == 404 || s == 408 || s == 409 || s == 422 || (s >= 500 && s <= 599)) return true;
  return s == 429 && !upstream::is_official_provider(provider);
}

std::optional<std::string> trimmed_model(const json::object& body) {
  const auto* m = body.if_contains("model");
  if (m == nullptr || !m->is_string()) return std::nullopt;
  const auto t = text::trim(m->get_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_iequals(a, b);
}

bool is_role_model(std::string_view model, const settings::AutoDelegationSettings& settings) {
  return std::any_of(ad::kRoles.begin(), ad::kRoles.end(), [&](ad::DelegationRoleKind role) {
    const auto& configured = ad::role_setting(settings, role);
    return configured && same_ignoring_ascii_case(text::trim(*configured), model);
  });
}

std::optional<PlannerFallback> plan(const app_config::Provider& provider, const json::value& body,
                                    const ProxyError& error, const settings::AutoDelegationSettings* given) {
  if (!planner_may_help(provider, error)) return std::nullopt;
  if (!ad::request_role(body)) return std::nullopt;
  const auto model = trimmed_model(body.get_object());
  if (!model) return std::nullopt;
  const auto settings = given ? *given : settings::get_auto_delegation();
  if (!settings.enabled || !is_role_model(*model, settings)) return std::nullopt;
  std::string planner = settings.picker ? settings.picker->planner
                                        : settings.planner.value_or(std::string(ad::kDefaultPlanner));
  if (same_ignoring_ascii_case(planner, *model)) return std::nullopt;
  const auto slugs = model_routing::official_slug_set(provider.id);
  if (std::find(slugs.begin(), slugs.end(), planner) == slugs.end()) {
    spdlog::debug("[Codex] [智能分工] 规划模型 {} 不在 provider={} 的官方目录里，不回退", planner,
                  provider.id);
    return std::nullopt;
  }
  const auto levels = model_routing::official_reasoning_levels(provider.id);
  const auto found = levels.find(planner);
  static const std::vector<std::string> kNone;
  auto planner_body = ad::set_reasoning_effort(body, planner, found == levels.end() ? kNone : found->second);
  return PlannerFallback{*model, std::move(planner_body), std::move(planner)};
}

}  // namespace

std::optional<PlannerFallback> plan_auto_delegation(const app_config::Provider& provider,
                                                    const json::value& body, const ProxyError& error) {
  return plan(provider, body, error, nullptr);
}

std::optional<PlannerFallback> plan_auto_delegation_with(const app_config::Provider& provider,
                                                         const json::value& body, const ProxyError& error,
                                                         const settings::AutoDelegationSettings& settings) {
  return plan(provider, body, error, &settings);
}

}  // namespace larkspan::proxy::forward
