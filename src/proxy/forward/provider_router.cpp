#include "proxy/forward/provider_router.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>

#include "base/support/text.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "database/dao/queries.hpp"
#include "database/request_writes.hpp"
#include "proxy/core/time_text.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::forward {

namespace proxy_dao = database::dao::proxy;

namespace {

std::uint32_t to_u32(std::int32_t v) { return v < 0 ? 0 : static_cast<std::uint32_t>(v); }

CircuitBreakerConfig config_from(const proxy_dao::AppProxyConfig& row) {
  CircuitBreakerConfig c;
  c.failure_threshold = to_u32(row.circuit_failure_threshold);
  c.success_threshold = to_u32(row.circuit_success_threshold);
  c.timeout_seconds = to_u32(row.circuit_timeout_seconds);
  c.error_rate_threshold = row.circuit_error_rate_threshold;
  c.min_requests = to_u32(row.circuit_min_requests);
  return c;
}

AppError as_database_error(AppError e) {
  if (e.kind == AppErrorKind::DatabaseError) return e;
  return AppError::database(e.display());
}

std::string_view app_part(std::string_view key) {
  const auto colon = key.find(':');
  return colon == std::string_view::npos ? key : key.substr(0, colon);
}

/// The current provider id of an application when failover is off; failures count as none.
/// For Codex the local settings' choice comes first when the snapshot knows it;
/// otherwise the database's current provider serves the request (the settings
/// are cleaned up by the commands, never from a request).
std::optional<std::string> current_provider_id(const request_snapshot::AppSnapshot& app,
                                               std::string_view app_type) {
  if (text::ascii_lower(text::trim(app_type)) == "codex") {
    if (auto id = settings::get_current_provider_codex();
        id && app.providers && app.providers->get(*id) != nullptr) {
      return id;
    }
  }
  if (!app.current_provider_id) return std::nullopt;
  return *app.current_provider_id;
}

}  // namespace

std::string breaker_key(std::string_view app_type, std::string_view provider_id) {
  std::string key;
  key.reserve(app_type.size() + 1 + provider_id.size());
  key.append(app_type).append(":").append(provider_id);
  return key;
}

ProviderRouter::ProviderRouter(std::shared_ptr<database::Database> db, MonotonicNow now)
    : db_(std::move(db)), now_(std::move(now)) {
  if (db_) snapshots_ = std::make_unique<request_snapshot::RequestSnapshots>(db_);
}

std::optional<proxy_dao::AppProxyConfig> ProviderRouter::proxy_config_of(std::string_view app_type) const {
  if (!snapshots_) return std::nullopt;
  auto snapshot = snapshots_->latest();
  if (!snapshot || snapshot->app(app_type) == nullptr) snapshot = snapshots_->current_now(app_type);
  const auto* app = snapshot->app(app_type);
  if (app == nullptr || !app->config) return std::nullopt;
  return *app->config;
}

std::shared_ptr<CircuitBreaker> ProviderRouter::breaker_for(std::string_view key) {
  {
    std::shared_lock lock(map_mutex_);
    if (auto it = breakers_.find(key); it != breakers_.end()) return it->second;
  }
  std::unique_lock lock(map_mutex_);
  if (auto it = breakers_.find(key); it != breakers_.end()) return it->second;
  CircuitBreakerConfig config;
  if (auto row = proxy_config_of(app_part(key))) config = config_from(*row);
  auto breaker = std::make_shared<CircuitBreaker>(config, now_);
  breakers_.emplace(std::string(key), breaker);
  return breaker;
}

void ProviderRouter::count_outcome(std::string_view provider_id, std::string_view app_type,
                                   bool used_half_open_permit, bool success) {
  auto breaker = breaker_for(app_type, provider_id);
  if (success) {
    breaker->record_success(used_half_open_permit);
  } else {
    breaker->record_failure(used_half_open_permit);
  }
}

namespace {

/// Writes one outcome into the provider's health row.
AppResult<void> write_health(database::Database& db, std::string_view provider_id, std::string_view app_type,
                             bool success, std::int64_t health_threshold,
                             const std::optional<std::string>& error_text, const std::string& now) {
  auto lock = db.lock();
  auto& conn = lock.conn();
  // A success starts the count over: the stored count matters to a failure only.
  const std::int64_t failures = success
                                    ? 0
                                    : static_cast<std::int64_t>(database::dao::queries::consecutive_failures(
                                          conn, provider_id, app_type)) +
                                          1;
  const bool healthy = success || failures < health_threshold;
  // One statement that updates the row in place, keeping the time of the other kind of outcome.
  auto stmt = conn.prepare(
      "INSERT INTO provider_health (provider_id, app_type, is_healthy, consecutive_failures, "
      "last_success_at, last_failure_at, last_error, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT (provider_id, app_type) DO UPDATE SET is_healthy = excluded.is_healthy, "
      "consecutive_failures = excluded.consecutive_failures, "
      "last_success_at = COALESCE(excluded.last_success_at, last_success_at), "
      "last_failure_at = COALESCE(excluded.last_failure_at, last_failure_at), "
      "last_error = excluded.last_error, updated_at = excluded.updated_at");
  if (!stmt) return fail(as_database_error(std::move(stmt.error())));
  const std::optional<std::string_view> at = std::string_view(now);
  const std::optional<std::string_view> none;
  auto bound = stmt->bind_all(provider_id, app_type, healthy, failures, success ? at : none,
                              success ? none : at, error_text, std::string_view(now));
  if (!bound) return fail(as_database_error(std::move(bound.error())));
  if (auto ran = stmt->run(); !ran) return fail(as_database_error(std::move(ran.error())));
  return {};
}

}  // namespace

bool ProviderRouter::health_in_memory(std::string_view provider_id, std::string_view app_type) const {
  if (provider_id != database::dao::queries::kOfficialProviderId) return false;
  if (!snapshots_) return true;
  auto snapshot = snapshots_->latest();
  if (!snapshot || snapshot->app(app_type) == nullptr) snapshot = snapshots_->current_now(app_type);
  const auto* app = snapshot->app(app_type);
  return app == nullptr || !app->providers || app->providers->get(provider_id) == nullptr;
}

void ProviderRouter::record_memory_health(std::string_view provider_id, std::string_view app_type,
                                          bool success, std::int64_t health_threshold,
                                          const std::optional<std::string>& error_text, std::string now) {
  std::lock_guard lock(memory_health_mutex_);
  const auto key = breaker_key(app_type, provider_id);
  auto found = memory_health_.find(key);
  if (found == memory_health_.end()) found = memory_health_.emplace(key, MemoryHealth{}).first;
  MemoryHealth& health = found->second;
  // The same figures a row gets: a success starts the count over, a failure adds one.
  if (success) {
    health.consecutive_failures = 0;
    health.last_success_at = now;
  } else {
    if (health.consecutive_failures < UINT32_MAX) ++health.consecutive_failures;
    health.last_failure_at = now;
  }
  health.is_healthy = success || static_cast<std::int64_t>(health.consecutive_failures) < health_threshold;
  health.last_error = error_text;
  health.updated_at = std::move(now);
}

std::optional<MemoryHealth> ProviderRouter::memory_health(std::string_view app_type,
                                                          std::string_view provider_id) const {
  std::lock_guard lock(memory_health_mutex_);
  const auto found = memory_health_.find(breaker_key(app_type, provider_id));
  if (found == memory_health_.end()) return std::nullopt;
  return found->second;
}

std::chrono::steady_clock::time_point ProviderRouter::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

AppResult<void> ProviderRouter::record_outcome(std::string_view provider_id, std::string_view app_type,
                                               bool used_half_open_permit, bool success,
                                               std::optional<std::string> error_text) {
  count_outcome(provider_id, app_type, used_half_open_permit, success);
  if (!db_ || health_rows_stopped()) return {};
  std::int64_t health_threshold = 5;
  if (auto row = proxy_config_of(app_type)) health_threshold = row->circuit_failure_threshold;
  if (health_in_memory(provider_id, app_type)) {
    record_memory_health(provider_id, app_type, success, health_threshold, error_text,
                         core::rfc3339_utc_now());
    return {};
  }
  return write_health(*db_, provider_id, app_type, success, health_threshold, error_text,
                      core::rfc3339_utc_now());
}

void ProviderRouter::report_outcome(std::string_view provider_id, std::string_view app_type,
                                    bool used_half_open_permit, bool success,
                                    std::optional<std::string> error_text, database::WriteBundle* rows) {
  count_outcome(provider_id, app_type, used_half_open_permit, success);
  if (!db_ || health_rows_stopped()) return;
  std::int64_t health_threshold = 5;
  if (auto row = proxy_config_of(app_type)) health_threshold = row->circuit_failure_threshold;
  // The official account has no row to write: its health is kept here (no database work).
  if (health_in_memory(provider_id, app_type)) {
    record_memory_health(provider_id, app_type, success, health_threshold, error_text,
                         core::rfc3339_utc(std::chrono::system_clock::now()));
    return;
  }
  // Every outcome writes the row, on the write queue (off the request path).
  auto write = [id = std::string(provider_id), app = std::string(app_type), success, health_threshold,
                used_half_open_permit, error_text = std::move(error_text),
                at = std::chrono::system_clock::now(), off = health_rows_off_](database::Database& db) {
    // Switched off since it was queued: the rows are being cleared, and this one would outlive that.
    if (off && off->load(std::memory_order_acquire)) return;
    // The time is taken now and written out on the write queue, off the request's thread.
    auto written = write_health(db, id, app, success, health_threshold, error_text, core::rfc3339_utc(at));
    if (written) return;
    if (!success) {
      spdlog::warn("[{}] 记录 Provider 健康状态失败: provider_id={}, error={}", app, id,
                   written.error().display());
    } else if (used_half_open_permit) {
      spdlog::warn("[{}] 记录 Provider 成功结果失败: provider_id={}, error={}", app, id,
                   written.error().display());
    } else {
      spdlog::warn("[{}] 异步记录 Provider 成功结果失败: provider_id={}, error={}", app, id,
                   written.error().display());
    }
  };
  // Every outcome writes the whole row of its provider, so a success still waiting when the
  // next outcome of that provider is queued is not written: the next one is written in its
  // place. A failure is always written (it counts on the failures stored before it).
  database::HandedWrite handed{db_, std::move(write)};
  handed.key = fmt::format("provider_health\x1f{}\x1f{}", app_type, provider_id);
  handed.superseded_by_next = success;
  // A success is the request's last outcome: it goes with the request's other rows, which are
  // handed over once its reply (a stream: its first bytes) is out.
  if (success && rows != nullptr) {
    rows->add(std::move(handed));
    return;
  }
  // Queued under one lock, so the failures are written in the order they came.
  std::lock_guard lock(health_rows_mutex_);
  database::add_or_queue(nullptr, std::move(handed));
}

void ProviderRouter::release_permit(std::string_view provider_id, std::string_view app_type,
                                    bool used_half_open_permit) {
  if (!used_half_open_permit) return;
  breaker_for(app_type, provider_id)->release_half_open_permit();
}

void ProbePermit::report_failure(std::string error_text) {
  if (router_ == nullptr) return;
  router_->report_outcome(provider_id_, app_type_, hand_over(), false, std::move(error_text));
}

void ProbePermit::release() {
  if (hand_over()) router_->release_permit(provider_id_, app_type_, true);
}

namespace {

bool same_source(const std::weak_ptr<const request_snapshot::RequestSnapshot>& a,
                 const std::weak_ptr<const request_snapshot::RequestSnapshot>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::shared_ptr<const ProviderRouter::PreparedApp> ProviderRouter::prepared_for(
    const request_snapshot::RequestSnapshot& snapshot, std::string_view app_type,
    const database::dao::providers::ProviderList& providers) {
  auto source = snapshot.weak_from_this();
  const bool owned = !source.expired();
  std::shared_ptr<const PreparedApp> previous;
  if (owned) {
    std::lock_guard lock(prepared_mutex_);
    if (auto it = prepared_.find(app_type); it != prepared_.end()) {
      if (same_source(it->second->source, source)) return it->second;
      previous = it->second;
    }
  }
  auto next = std::make_shared<PreparedApp>();
  next->source = source;
  for (const auto& [id, record] : providers) {
    upstream::ProviderRef ref;
    if (previous) {
      if (auto it = previous->by_id.find(id);
          it != previous->by_id.end() && static_cast<const app_config::Provider&>(*it->second) == record) {
        ref = it->second;
      }
    }
    next->by_id.emplace(id, ref ? std::move(ref) : upstream::prepare_provider(record));
  }
  if (owned) {
    std::lock_guard lock(prepared_mutex_);
    prepared_.insert_or_assign(std::string(app_type), next);
  }
  return next;
}

AppResult<std::vector<upstream::ProviderRef>> ProviderRouter::select_providers(std::string_view app_type) {
  if (!snapshots_) return fail(AppError::no_providers_configured());
  return select_providers(*snapshots_->current_now(app_type), app_type);
}

AppResult<std::vector<upstream::ProviderRef>> ProviderRouter::select_providers(
    const request_snapshot::RequestSnapshot& snapshot, std::string_view app_type) {
  std::vector<upstream::ProviderRef> result;
  std::size_t total = 0;
  std::size_t open_count = 0;
  const request_snapshot::AppSnapshot* app = snapshot.app(app_type);
  if (app == nullptr) return fail(AppError::database(fmt::format("no settings read for {}", app_type)));

  bool failover = false;
  if (app->config) {
    failover = app->config->auto_failover_enabled;
  } else {
    spdlog::error("[{}] 读取 proxy_config 失败: {}，默认禁用故障转移", app_type,
                  app->config.error().display());
  }

  if (failover) {
    if (!app->providers) return fail(app->providers.error());
    if (!app->failover_queue) return fail(app->failover_queue.error());
    total = app->failover_queue->size();
    const auto prepared = prepared_for(snapshot, app_type, *app->providers);
    for (const auto& item : *app->failover_queue) {
      const auto provider = prepared->by_id.find(item.id);
      if (provider == prepared->by_id.end()) continue;
      if (breaker_for(app_type, item.id)->is_available()) {
        result.push_back(provider->second);
      } else {
        ++open_count;
      }
    }
  } else if (auto id = current_provider_id(*app, app_type)) {
    if (!app->providers) return fail(app->providers.error());
    const auto prepared = prepared_for(snapshot, app_type, *app->providers);
    if (const auto provider = prepared->by_id.find(*id); provider != prepared->by_id.end()) {
      result.push_back(provider->second);
      total = 1;
    }
  }

  if (!result.empty()) return result;
  if (total > 0 && total == open_count) {
    spdlog::warn("[{}] [FO-004] 所有供应商均已熔断", app_type);
    return fail(AppError::all_providers_unavailable());
  }
  spdlog::warn("[{}] [FO-005] 未配置供应商", app_type);
  return fail(AppError::no_providers_configured());
}

}  // namespace larkspan::proxy::forward
