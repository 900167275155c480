// The provider router: the ordered candidate providers of an application, the
// shared map of circuit breakers (one per application and provider, keyed
// "app:provider") and the recording of attempt outcomes in the breakers and the
// `provider_health` table. One per proxy server, shared by all its requests.
// Requests read the settings from its snapshot; health rows go to the
// database's write queue, never written on a network thread. The official
// account, which the database does not hold (it lives in memory only), keeps
// its health in the router instead of a row. A success that
// would only move the times of a success row is written at most once a second.
// Each provider record is prepared for the forwarding path once: when a newer
// snapshot comes, the records it changed are prepared anew, the others kept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/support/app_error.hpp"
#include "database/request_writes.hpp"
#include "proxy/core/request_snapshot.hpp"
#include "proxy/forward/circuit_breaker.hpp"
#include "proxy/upstream/prepared_provider.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::database {
class Database;
}

namespace larkspan::proxy::forward {

/// "{app}:{provider id}".
std::string breaker_key(std::string_view app_type, std::string_view provider_id);

/// The health of a provider the database does not hold, kept in the router as its row would be.
struct MemoryHealth {
  bool is_healthy = true;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_failure_at;
  std::optional<std::string> last_error;
  std::string updated_at;
};

class ProviderRouter {
 public:
  explicit ProviderRouter(std::shared_ptr<database::Database> db, MonotonicNow now = {});

  /// The candidates in failover order (or the current provider alone when
  /// failover is off). Empty lists end in `AllProvidersUnavailable`
  /// ("所有模型服务已暂时停用，暂无可用服务。") or `NoProvidersConfigured` ("请先设置模型服务。").
  AppResult<std::vector<upstream::ProviderRef>> select_providers(std::string_view app_type);
  /// The same from a snapshot of the settings (no database access).
  AppResult<std::vector<upstream::ProviderRef>> select_providers(
      const request_snapshot::RequestSnapshot& snapshot, std::string_view app_type);

  /// The breaker of a key, created from the application's circuit settings on first use.
  std::shared_ptr<CircuitBreaker> breaker_for(std::string_view key);
  std::shared_ptr<CircuitBreaker> breaker_for(std::string_view app_type, std::string_view provider_id) {
    return breaker_for(breaker_key(app_type, provider_id));
  }

  /// Counts one outcome in the breaker and writes the provider's health row.
  /// Fails (database kind) only when the row cannot be written; the breaker has changed either way.
  AppResult<void> record_outcome(std::string_view provider_id, std::string_view app_type,
                                 bool used_half_open_permit, bool success,
                                 std::optional<std::string> error_text);
  /// The request path's form: counts the outcome in the breaker at once and
  /// queues the health row's write on the database's write queue. A success joins the
  /// request's rows when `rows` is given (handed over with them); a failure is queued at once,
  /// so the failures of a provider are counted in the order they came.
  void report_outcome(std::string_view provider_id, std::string_view app_type, bool used_half_open_permit,
                      bool success, std::optional<std::string> error_text,
                      database::WriteBundle* rows = nullptr);

  /// Once `off` is raised the outcomes count in the breakers only: no health row is written
  /// (see ProxyState::health_rows_off).
  void follow_health_switch(std::shared_ptr<const std::atomic<bool>> off) {
    health_rows_off_ = std::move(off);
  }

  /// Hands a half-open permit back without counting anything.
  void release_permit(std::string_view provider_id, std::string_view app_type, bool used_half_open_permit);

  /// The health the router keeps of a provider the database does not hold (the official
  /// account); none for a stored provider, whose health is its `provider_health` row, or before
  /// its first outcome.
  std::optional<MemoryHealth> memory_health(std::string_view app_type, std::string_view provider_id) const;

  const std::shared_ptr<database::Database>& database() const { return db_; }
  /// The settings snapshot requests read (none without a database).
  request_snapshot::RequestSnapshots* snapshots() const { return snapshots_.get(); }

 private:
  /// The application's configuration from the last snapshot (read now when there is none yet).
  std::optional<database::dao::proxy::AppProxyConfig> proxy_config_of(std::string_view app_type) const;
  void count_outcome(std::string_view provider_id, std::string_view app_type, bool used_half_open_permit,
                     bool success);
  /// The official account when the database does not hold it as a provider of the
  /// application: its health has no row to go to (the table's rows refer to stored providers).
  bool health_in_memory(std::string_view provider_id, std::string_view app_type) const;
  /// Counts one outcome in the health kept in memory, as write_health does in a row.
  void record_memory_health(std::string_view provider_id, std::string_view app_type, bool success,
                            std::int64_t health_threshold, const std::optional<std::string>& error_text,
                            std::string now);
  std::chrono::steady_clock::time_point now() const;

  /// The prepared providers of one application, as read from one snapshot.
  struct PreparedApp {
    std::weak_ptr<const request_snapshot::RequestSnapshot> source;
    std::map<std::string, upstream::ProviderRef, std::less<>> by_id;
  };
  /// The application's prepared providers of this snapshot: kept while the snapshot is the
  /// newest one asked for (a snapshot no shared pointer owns gets them prepared anew).
  std::shared_ptr<const PreparedApp> prepared_for(const request_snapshot::RequestSnapshot& snapshot,
                                                  std::string_view app_type,
                                                  const database::dao::providers::ProviderList& providers);

  /// True once no health row may be written.
  bool health_rows_stopped() const {
    return health_rows_off_ && health_rows_off_->load(std::memory_order_acquire);
  }

  std::shared_ptr<database::Database> db_;
  std::shared_ptr<const std::atomic<bool>> health_rows_off_;
  std::unique_ptr<request_snapshot::RequestSnapshots> snapshots_;
  MonotonicNow now_;
  std::shared_mutex map_mutex_;
  std::map<std::string, std::shared_ptr<CircuitBreaker>, std::less<>> breakers_;
  /// Keeps the queued health writes in the order of their outcomes.
  std::mutex health_rows_mutex_;
  mutable std::mutex memory_health_mutex_;  // guards `memory_health_`
  std::map<std::string, MemoryHealth, std::less<>> memory_health_;
  std::mutex prepared_mutex_;  // guards `prepared_`; never held while a provider is prepared
  std::map<std::string, std::shared_ptr<const PreparedApp>, std::less<>> prepared_;
};

/// A request's turn on one provider's breaker, with the half-open probe permit when the
/// breaker admitted the request on it. The permit goes back on every way out: with the
/// outcome reported, released without one, or handed to whoever reports the outcome; and
/// when the request leaves the provider any other way (its client went away or the stop cut
/// it, and the attempt threw), it is released as the turn goes, so the breaker's next
/// request can probe at once.
class ProbePermit {
 public:
  /// `held`: the breaker's answer gave this request the permit. The names are the caller's
  /// and outlive the turn (its provider is held for the whole request).
  ProbePermit(ProviderRouter* router, std::string_view app_type, std::string_view provider_id, bool held)
      : router_(router), app_type_(app_type), provider_id_(provider_id), held_(held && router != nullptr) {}
  ~ProbePermit() { release(); }
  ProbePermit(const ProbePermit&) = delete;
  ProbePermit& operator=(const ProbePermit&) = delete;

  /// Counts a failure against the provider, with the permit when held.
  void report_failure(std::string error_text);
  /// Gives the permit back without counting anything.
  void release();
  /// Whether the permit was held; the caller now reports the outcome with it.
  bool hand_over() { return std::exchange(held_, false); }

 private:
  ProviderRouter* router_ = nullptr;
  std::string_view app_type_;
  std::string_view provider_id_;
  bool held_ = false;
};

}  // namespace larkspan::proxy::forward
