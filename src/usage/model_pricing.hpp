// Model pricing file and catalogue sync: keeps `model_pricing` current from the
// public model catalogue and from the user's `model-pricing.json` (applied last,
// so it has the last word), then back-fills unpriced usage. Called by the
// database opening, the start-up sync task and tests. Never rewrites an
// existing pricing file; every check of the file runs before its transaction.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "database/database.hpp"

namespace larkspan::model_pricing {

struct ModelsDevSyncConfig {
  bool auto_sync_enabled = false;
  bool include_common_models = true;
  std::vector<std::string> selected_model_keys;
  std::vector<std::string> excluded_common_model_keys;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> last_sync_error;
  static constexpr auto schema() {
    using namespace record;
    using C = ModelsDevSyncConfig;
    return define("ModelsDevSyncConfig", field("autoSyncEnabled", &C::auto_sync_enabled).defaulted(),
                  field("includeCommonModels", &C::include_common_models).defaulted(),
                  field("selectedModelKeys", &C::selected_model_keys).defaulted(),
                  field("excludedCommonModelKeys", &C::excluded_common_model_keys).defaulted(),
                  field("lastSyncAt", &C::last_sync_at).write_null(),
                  field("lastSyncError", &C::last_sync_error).write_null());
  }
};

struct ModelPricingInfo {
  std::string model_id;
  std::string display_name;
  std::string input_cost_per_million;
  std::string output_cost_per_million;
  std::string cache_read_cost_per_million;
  std::string cache_creation_cost_per_million;
  static constexpr auto schema() {
    using namespace record;
    using M = ModelPricingInfo;
    return define("ModelPricingInfo", field("modelId", &M::model_id), field("displayName", &M::display_name),
                  field("inputCostPerMillion", &M::input_cost_per_million),
                  field("outputCostPerMillion", &M::output_cost_per_million),
                  field("cacheReadCostPerMillion", &M::cache_read_cost_per_million),
                  field("cacheCreationCostPerMillion", &M::cache_creation_cost_per_million));
  }
};

struct ModelPricingFile {
  std::uint32_t version = 1;
  ModelsDevSyncConfig models_dev_sync;
  std::vector<ModelPricingInfo> models;
  std::vector<std::string> deleted_model_ids;
  static constexpr auto schema() {
    using namespace record;
    using F = ModelPricingFile;
    return define("ModelPricingFile", field("version", &F::version).defaulted(),
                  field("modelsDevSync", &F::models_dev_sync).defaulted(),
                  field("models", &F::models).defaulted(),
                  field("deletedModelIds", &F::deleted_model_ids).defaulted());
  }
};

/// One price entry as written to the table.
struct PriceEntry {
  std::string id;
  std::string display_name;
  std::string input;
  std::string output;
  std::string cache_read;
  std::string cache_creation;
};

/// The public model catalogue as the catalogue service hands it over.
struct CatalogueEntry {
  std::string path;
  boost::json::value catalogue;
};

/// Gives the catalogue (from its cache or a download), or none; never fails.
using CatalogueSource = std::function<boost::asio::awaitable<std::shared_ptr<const CatalogueEntry>>()>;

/// The public model catalogue of the model-facts service: its cache file when
/// younger than a day, else a download (the older copy when that fails).
CatalogueSource models_dev_catalogue_source();

std::filesystem::path pricing_file_path();

/// The default file's text (pretty JSON and one line break).
std::string default_file_text();

/// The trimmed price text, or the "usage.invalidPrice" error.
AppResult<std::string> validate_price(std::string_view label, std::string_view text);

/// A catalogue price: "0" when absent or null, the number's text when it is a
/// non-negative number, none otherwise.
std::optional<std::string> catalogue_price_text(const boost::json::object& cost, std::string_view key);

/// Trimmed, non-empty, sorted, distinct.
std::vector<std::string> normalize_id_list(const std::vector<std::string>& ids);

/// Upserts one entry; returns the rows changed (0 when the stored row is equal).
AppResult<std::uint64_t> upsert_model_pricing(database::Connection& conn, const PriceEntry& entry);

/// Applies the pricing file (writing the default file when it is missing).
AppResult<std::uint64_t> apply_pricing_file(database::Database& db);

/// Copies the catalogue's prices into the table; returns the rows changed.
AppResult<std::uint64_t> apply_catalogue_prices(database::Database& db, const boost::json::value& catalogue);

/// Catalogue, then the pricing file, then the back-fill when the catalogue changed prices.
AppResult<void> sync_blocking(database::Database& db, const CatalogueEntry& entry);

/// One catalogue sync: asks the source for the catalogue and runs the sync on the
/// blocking pool; failures are logged, never returned.
boost::asio::awaitable<void> sync_catalogue(std::shared_ptr<database::Database> db, CatalogueSource source);

/// The start-up sync: `sync_catalogue` started on the async runtime, not awaited.
void sync_task(std::shared_ptr<database::Database> db, CatalogueSource source);

}  // namespace larkspan::model_pricing
