// The model-routing view the user interface draws from, and the connection
// gate of the commands that read or change a pool. Called by the model-routing
// commands on the blocking pool. Never changes a pool; pricing and catalogue
// problems only leave values out.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "database/database.hpp"
#include "settings/app_config/provider.hpp"
#include "settings/model_routing_settings.hpp"

namespace larkspan::proxy::model_routing {

enum class UnroutableReason { NotConnected, OfficialProvider, UnsupportedProvider, RouteOff };
inline constexpr record::Spelling<UnroutableReason> kUnroutableReasonSpellings[] = {
    {UnroutableReason::NotConnected, "notConnected"},
    {UnroutableReason::OfficialProvider, "officialProvider"},
    {UnroutableReason::UnsupportedProvider, "unsupportedProvider"},
    {UnroutableReason::RouteOff, "routeOff"},
};
constexpr std::span<const record::Spelling<UnroutableReason>> record_spellings(UnroutableReason) {
  return kUnroutableReasonSpellings;
}

struct ModelPriceView {
  std::string input_cost_per_million;
  std::string output_cost_per_million;
  std::string cache_read_cost_per_million;

  static constexpr auto schema() {
    using namespace record;
    using S = ModelPriceView;
    return define("ModelPriceView", field("inputCostPerMillion", &S::input_cost_per_million),
                  field("outputCostPerMillion", &S::output_cost_per_million),
                  field("cacheReadCostPerMillion", &S::cache_read_cost_per_million));
  }
};

struct ModelRoutingView {
  std::optional<std::string> provider_id;
  std::optional<std::string> provider_name;
  bool connected = false;
  bool route_active = false;
  bool routable = false;
  std::optional<UnroutableReason> unroutable_reason;
  std::uint64_t exposed_count = 0;
  std::uint64_t hidden_count = 0;
  std::vector<std::string> official_slugs;
  std::vector<settings::ModelEntry> models;
  std::optional<std::string> fetched_at;
  std::optional<std::string> models_dev_updated_at;
  std::map<std::string, ModelPriceView> pricing;

  static constexpr auto schema() {
    using namespace record;
    using S = ModelRoutingView;
    return define("ModelRoutingView", field("providerId", &S::provider_id).write_null(),
                  field("providerName", &S::provider_name).write_null(), field("connected", &S::connected),
                  field("routeActive", &S::route_active), field("routable", &S::routable),
                  field("unroutableReason", &S::unroutable_reason).write_null(),
                  field("exposedCount", &S::exposed_count), field("hiddenCount", &S::hidden_count),
                  field("officialSlugs", &S::official_slugs), field("models", &S::models),
                  field("fetchedAt", &S::fetched_at).write_null(),
                  field("modelsDevUpdatedAt", &S::models_dev_updated_at).write_null(),
                  field("pricing", &S::pricing));
  }
};

/// The current Codex provider (none when there is none), or "读取当前连接失败: {}".
AppResult<std::optional<app_config::Provider>> current_codex_provider(database::Database& db);
/// The managed connection whose pool may be read or changed, or the refusal text.
AppResult<app_config::Provider> require_model_list_connection(database::Database& db);

ModelRoutingView routing_view(const std::optional<app_config::Provider>& provider, bool route_active);
ModelRoutingView fill_pricing(database::Database& db, ModelRoutingView view);

}  // namespace larkspan::proxy::model_routing
