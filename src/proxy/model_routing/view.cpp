#include "proxy/model_routing/view.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/support/text.hpp"
#include "database/dao/providers.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/models_dev.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "proxy/usage/usage_stats/usage_stats.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::model_routing {

AppResult<std::optional<app_config::Provider>> current_codex_provider(database::Database& db) {
  namespace providers = database::dao::providers;
  settings::CodexProviderLookup lookup{
      .exists = [&db](const std::string& id) { return providers::provider_exists(db, id, "codex"); },
      .current = [&db] { return providers::get_current_provider_id(db, "codex"); },
  };
  auto id = settings::resolve_current_provider_codex(lookup);
  if (!id) return fail(AppError::msg(fmt::format("读取当前连接失败: {}", id.error().display())));
  if (!*id || text::trim(**id).empty()) return std::optional<app_config::Provider>();
  auto provider = providers::get_provider_by_id(db, **id, "codex");
  if (!provider) return fail(AppError::msg(fmt::format("读取当前连接失败: {}", provider.error().display())));
  return std::move(*provider);
}

AppResult<app_config::Provider> require_model_list_connection(database::Database& db) {
  auto current = current_codex_provider(db);
  if (!current) return fail(std::move(current.error()));
  if (!*current) return fail(AppError::msg("还没有连接 AI 网关，请先在「首页」完成配置"));
  if (is_official_provider(**current)) return fail(AppError::msg("当前直连 ChatGPT，无法添加第三方模型。"));
  if (is_managed_provider(**current)) return std::move(**current);
  return fail(AppError::msg("当前连接不支持模型列表。"));
}

ModelRoutingView routing_view(const std::optional<app_config::Provider>& provider, bool route_active) {
  ModelRoutingView view;
  view.connected = provider.has_value();
  view.route_active = route_active;
  if (!provider) {
    view.unroutable_reason = UnroutableReason::NotConnected;
  } else if (is_official_provider(*provider)) {
    view.unroutable_reason = UnroutableReason::OfficialProvider;
  } else if (is_managed_provider(*provider)) {
    view.routable = route_active;
    if (!route_active) view.unroutable_reason = UnroutableReason::RouteOff;
    if (auto routing = routing_settings_for(provider->id)) {
      view.models = std::move(routing->models);
      view.fetched_at = std::move(routing->fetched_at);
    }
    view.official_slugs = model_routing::official_slug_set(provider->id);
  } else {
    view.unroutable_reason = UnroutableReason::UnsupportedProvider;
  }
  for (const auto& entry : view.models) {
    if (!entry.exposed || is_quorvel_model(entry.id) || contains_ignore_case(entry.id, view.official_slugs))
      continue;
    ++view.exposed_count;
    if (entry.picker_hidden) ++view.hidden_count;
  }
  if (provider) {
    view.provider_id = provider->id;
    view.provider_name = provider->name;
  }
  view.models_dev_updated_at = models_dev_updated_at();
  return view;
}

ModelRoutingView fill_pricing(database::Database& db, ModelRoutingView view) {
  auto lock = db.lock("model_routing");
  for (const auto& entry : view.models) {
    auto price = services::usage_stats::lookup_model_pricing(lock.conn(), entry.id);
    if (!price) {
      spdlog::warn("[ModelCatalog] 读取 {} 的定价失败: {}", entry.id, price.error().display());
      continue;
    }
    if (!*price) continue;
    view.pricing[entry.id] = ModelPriceView{(*price)->input, (*price)->output, (*price)->cache_read};
  }
  return view;
}

}  // namespace larkspan::proxy::model_routing
