/*
 * Builds the memory feature's record: the commands to register and the work to do at start. The
 * record holds the command sources until registration passes them on. By default these are the
 * managed connection loader and a lookup that reads the offered models from the database and puts
 * the current provider into the form the config.toml rewrite takes.
 */
#include "memory/feature.hpp"

#include "memory/citation_report.hpp"
#include "providers/live/live.hpp"
#include "proxy/model_routing/auto_delegation.hpp"
#include "proxy/upstream/provider_adapter.hpp"

namespace larkspan::memory {

namespace {

// Responses leaves the switch and shares the final return, which also catches a value outside the
// named cases.
codex_config_write::ProviderDialect runtime_dialect(proxy::upstream::ProviderDialect dialect) {
  switch (dialect) {
    case proxy::upstream::ProviderDialect::Chat:
      return codex_config_write::ProviderDialect::ChatCompletions;
    case proxy::upstream::ProviderDialect::Anthropic:
      return codex_config_write::ProviderDialect::AnthropicMessages;
    case proxy::upstream::ProviderDialect::Responses:
      break;
  }
  return codex_config_write::ProviderDialect::Responses;
}

/// The current Codex provider as the config.toml rewrite needs it, and the offered models.
health::OfferedModels offered_models(commands::FeatureContext& context) {
  health::OfferedModels out;
  const auto database = context.database;
  // Without a database the id list stays empty, which the health report takes as "not known", so
  // no configured model is called missing.
  if (!database) return out;
  auto offered = proxy::delegation::available_models(*database);
  for (const auto& model : offered.models) out.ids.push_back(model.id);
  // The ids are already filled here, so a missing provider still leaves a usable model list.
  if (!offered.provider) return out;
  codex_config_write::RuntimeProvider runtime;
  runtime.dialect = runtime_dialect(proxy::upstream::provider_dialect(*offered.provider));
  runtime.config = providers::live::string_member(offered.provider->settings_config, "config");
  out.provider = std::move(runtime);
  return out;
}

}  // namespace

CommandSources default_sources() {
  CommandSources sources;
  sources.load_connection = managed_connection_loader();
  sources.offered_models = &offered_models;
  return sources;
}

commands::Feature feature(CommandSources sources) {
  commands::Feature memory;
  memory.name = "memory";
  memory.register_commands = [sources = std::move(sources)](
                                 commands::CommandTable& table,
                                 commands::FeatureContext& context) -> AppResult<void> {
    // Passes a copy, so the captured sources stay whole if the record registers again.
    return register_commands(table, context, sources);
  };
  // The workspace sync round reports team-memory citations through this reporter.
  memory.start.push_back({commands::StartPoint::ProxyService, [](commands::FeatureContext&) {
                            commands::citation_reporter::set_reporter(citation_report::reporter());
                          }});
  return memory;
}

}  // namespace larkspan::memory
