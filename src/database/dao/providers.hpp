// Provider store: the `providers` table of every application kind, with the
// current-provider and failover-queue flags. The credential-carrying columns
// (`settings_config`, `meta`) are stored in protected form and Codex settings
// are always cleaned of bearer tokens before they are stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/support/record.hpp"
#include "database/database.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::database::dao::providers {

using app_config::Provider;
using ProviderList = record::Map<Provider>;

/// Inserts a new provider or updates an existing one (keeping its current and
/// failover flags), in one transaction.
AppResult<void> save_provider(Database& db, std::string_view app_type, const Provider& provider);
AppResult<void> delete_provider(Database& db, std::string_view app_type, std::string_view id);
AppResult<bool> provider_exists(Database& db, std::string_view id, std::string_view app_type);
/// All providers of one kind, ordered by sort index (none last), creation time, id.
AppResult<ProviderList> get_all_providers(Database& db, std::string_view app_type);
AppResult<std::optional<Provider>> get_provider_by_id(Database& db, std::string_view id,
                                                      std::string_view app_type);
AppResult<std::optional<std::string>> get_current_provider_id(Database& db, std::string_view app_type);
/// Makes `id` the only current provider of its kind; an unknown id fails and
/// changes nothing.
AppResult<void> set_current_provider(Database& db, std::string_view app_type, std::string_view id);

/// Opening clean-up: rewrites stored Codex provider settings in their cleaned,
/// protected form. Copes with any older schema.
AppResult<void> sanitize_codex_provider_configs(Database& db);

/// Stored text of a provider's settings value and meta (compact JSON, protected).
AppResult<std::string> stored_settings_text(const boost::json::value& settings);
AppResult<std::string> stored_meta_text(const std::optional<app_config::ProviderMeta>& meta);

/// One provider of an application's failover queue.
struct FailoverQueueItem {
  std::string id;
  std::string name;
  std::optional<std::uint64_t> sort_index;
  std::optional<std::string> notes;

  friend bool operator==(const FailoverQueueItem&, const FailoverQueueItem&) = default;
};

AppResult<std::vector<FailoverQueueItem>> get_failover_queue(Database& db, std::string_view app_type);
AppResult<void> add_to_failover_queue(Database& db, std::string_view app_type, std::string_view id);

}  // namespace larkspan::database::dao::providers
