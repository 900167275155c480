// The request-time view of the proxy's settings: each application's proxy
// configuration, providers, failover queue and current provider, and the
// rectifier and optimizer switches, read from the database in one go. Requests
// read only this in-memory copy; any change to those tables (through the
// services and commands that make them) marks it stale, and the next request
// rebuilds it on the blocking pool. Never queries the database on the caller's
// network thread.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "database/change_watch.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "database/dao/settings.hpp"

namespace larkspan::database {
class Database;
}

namespace larkspan::proxy::request_snapshot {

/// What one application's requests read.
struct AppSnapshot {
  AppResult<database::dao::proxy::AppProxyConfig> config;
  AppResult<database::dao::providers::ProviderList> providers;
  AppResult<std::vector<database::dao::providers::FailoverQueueItem>> failover_queue;
  /// The database's current provider of the application.
  AppResult<std::optional<std::string>> current_provider_id;
};

/// One consistent read of the request-time settings. Made only by `load`, shared and never
/// changed: readers may keep what they derive from it for as long as it lives.
struct RequestSnapshot : std::enable_shared_from_this<RequestSnapshot> {
  std::map<std::string, AppSnapshot, std::less<>> apps;
  AppResult<database::dao::settings::RectifierConfig> rectifier;
  AppResult<database::dao::settings::OptimizerConfig> optimizer;

  /// The application's part; none when it was not read.
  const AppSnapshot* app(std::string_view app_type) const;

  /// Reads the settings of `app_types` (blocking: call on the blocking pool).
  static std::shared_ptr<const RequestSnapshot> load(database::Database& db,
                                                     const std::set<std::string, std::less<>>& app_types);
};

/// The current snapshot of one database, rebuilt when the database's settings changed.
class RequestSnapshots {
 public:
  explicit RequestSnapshots(std::shared_ptr<database::Database> db);

  /// The snapshot holding `app_type`; rebuilt on the blocking pool first when stale.
  boost::asio::awaitable<std::shared_ptr<const RequestSnapshot>> current(std::string_view app_type);
  /// The same, rebuilding on the calling thread (commands and tests).
  std::shared_ptr<const RequestSnapshot> current_now(std::string_view app_type);
  /// The last snapshot built, stale or not (none before the first).
  std::shared_ptr<const RequestSnapshot> latest() const;

 private:
  /// The snapshot when fresh and holding `app_type`, else none.
  std::shared_ptr<const RequestSnapshot> fresh(std::string_view app_type) const;
  std::shared_ptr<const RequestSnapshot> rebuild(std::string_view app_type);

  std::shared_ptr<database::Database> db_;
  database::SettingsGeneration generation_;
  mutable std::mutex mutex_;  // guards the three below; never held across a read of the database
  std::shared_ptr<const RequestSnapshot> snapshot_;
  std::uint64_t built_at_generation_ = 0;
  std::set<std::string, std::less<>> app_types_{"codex"};
};

}  // namespace larkspan::proxy::request_snapshot
