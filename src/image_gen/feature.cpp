#include "image_gen/feature.hpp"

#include "image_gen/commands.hpp"

namespace larkspan::image_gen {

commands::Feature feature(QuotaHooks hooks) {
  commands::Feature images;
  images.name = "image_gen";
  images.register_commands = [](commands::CommandTable& table,
                                commands::FeatureContext& context) -> AppResult<void> {
    return register_commands(table, [&context] { return context.database; });
  };
  images.register_routes = &install_routes;
  images.start = {
      {commands::StartPoint::ProxyService, [hooks = std::move(hooks)](commands::FeatureContext& context) {
         install_endpoint_services(
             EndpointServices{context.database, hooks.quota_allows, hooks.reserve_allows});
       }}};
  return images;
}

}  // namespace larkspan::image_gen
