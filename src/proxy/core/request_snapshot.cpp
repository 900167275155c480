#include "proxy/core/request_snapshot.hpp"

#include "base/runtime/blocking.hpp"
#include "database/database.hpp"

namespace larkspan::proxy::request_snapshot {

namespace providers_dao = database::dao::providers;
namespace proxy_dao = database::dao::proxy;
namespace settings_dao = database::dao::settings;
namespace failover_dao = database::dao::providers;

const AppSnapshot* RequestSnapshot::app(std::string_view app_type) const {
  const auto it = apps.find(app_type);
  return it == apps.end() ? nullptr : &it->second;
}

std::shared_ptr<const RequestSnapshot> RequestSnapshot::load(
    database::Database& db, const std::set<std::string, std::less<>>& app_types) {
  auto snapshot = std::make_shared<RequestSnapshot>();
  for (const auto& app_type : app_types) {
    AppSnapshot app{
        proxy_dao::get_app_proxy_config(db, app_type), providers_dao::get_all_providers(db, app_type),
        failover_dao::get_failover_queue(db, app_type), providers_dao::get_current_provider_id(db, app_type)};
    snapshot->apps.emplace(app_type, std::move(app));
  }
  snapshot->rectifier = settings_dao::get_rectifier_config(db);
  snapshot->optimizer = settings_dao::get_optimizer_config(db);
  return snapshot;
}

RequestSnapshots::RequestSnapshots(std::shared_ptr<database::Database> db)
    : db_(std::move(db)), generation_(database::settings_generation(*db_)) {}

std::shared_ptr<const RequestSnapshot> RequestSnapshots::fresh(std::string_view app_type) const {
  std::lock_guard lock(mutex_);
  if (!snapshot_ || built_at_generation_ != generation_->load(std::memory_order_acquire)) return nullptr;
  if (snapshot_->app(app_type) == nullptr) return nullptr;
  return snapshot_;
}

std::shared_ptr<const RequestSnapshot> RequestSnapshots::latest() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

std::shared_ptr<const RequestSnapshot> RequestSnapshots::rebuild(std::string_view app_type) {
  std::set<std::string, std::less<>> app_types;
  {
    std::lock_guard lock(mutex_);
    app_types_.emplace(app_type);
    app_types = app_types_;
  }
  // The generation is read before the tables: a change made during the read
  // leaves the snapshot stale, and the next request reads again.
  const auto generation = generation_->load(std::memory_order_acquire);
  auto snapshot = RequestSnapshot::load(*db_, app_types);
  std::lock_guard lock(mutex_);
  if (!snapshot_ || generation >= built_at_generation_) {
    snapshot_ = snapshot;
    built_at_generation_ = generation;
  }
  return snapshot;
}

boost::asio::awaitable<std::shared_ptr<const RequestSnapshot>> RequestSnapshots::current(
    std::string_view app_type) {
  if (auto snapshot = fresh(app_type)) co_return snapshot;
  // Named values only inside the co_await: g++ 12 may destroy temporaries there twice.
  auto read = runtime::on_blocking_pool([this, app = std::string(app_type)] { return rebuild(app); });
  co_return co_await std::move(read);
}

std::shared_ptr<const RequestSnapshot> RequestSnapshots::current_now(std::string_view app_type) {
  if (auto snapshot = fresh(app_type)) return snapshot;
  return rebuild(app_type);
}

}  // namespace larkspan::proxy::request_snapshot
