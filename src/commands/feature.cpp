#include "commands/feature.hpp"

#include <ranges>

namespace larkspan::commands {

AppResult<void> register_feature_commands(std::span<const Feature> features, CommandTable& table,
                                          FeatureContext& context) {
  for (const auto& feature : features) {
    if (!feature.register_commands) continue;
    if (auto registered = feature.register_commands(table, context); !registered) return registered;
  }
  return {};
}

proxy::server::RouteRegistration feature_routes(std::span<const Feature> features) {
  std::vector<proxy::server::RouteRegistration> registrations;
  for (const auto& feature : features) {
    if (feature.register_routes) registrations.push_back(feature.register_routes);
  }
  if (registrations.empty()) return nullptr;
  return [registrations = std::move(registrations)](proxy::server::RouteTable& table) {
    for (const auto& registration : registrations) registration(table);
  };
}

void run_start_steps(std::span<const Feature> features, StartPoint point, FeatureContext& context) {
  for (const auto& feature : features) {
    for (const auto& step : feature.start) {
      if (step.at == point && step.run) step.run(context);
    }
  }
}

void run_exit_steps(std::span<const Feature> features, FeatureContext& context) {
  for (const auto& feature : std::views::reverse(features)) {
    if (feature.exit) feature.exit(context);
  }
}

void run_host_stops(std::span<const Feature> features) {
  for (const auto& feature : std::views::reverse(features)) {
    if (feature.stop_hosts) feature.stop_hosts();
  }
}

}  // namespace larkspan::commands
