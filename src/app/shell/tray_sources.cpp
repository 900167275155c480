#include "app/shell/tray_sources.hpp"

#include <algorithm>
#include <chrono>

#include "base/support/guarded.hpp"
#include "database/dao/providers.hpp"
#include "official_quota/quota_status.hpp"
#include "proxy/core/ui_language.hpp"
#include "settings/accessors.hpp"

namespace larkspan::shell {

namespace {

/// The takeover as the tray shows it: Codex's route ready, Codex taken over.
using TakeoverShown = std::pair<bool, bool>;

}  // namespace

AppResult<bool> has_recent_errors(database::Database& db, std::int64_t now_ms) {
  auto lock = db.lock("lk_dev_lib::tray");
  auto statement = lock->prepare(
      "SELECT EXISTS(SELECT 1 FROM (SELECT status_code, error_message, completed FROM proxy_access_logs "
      "WHERE created_at_ms >= ?1 ORDER BY created_at_ms DESC, id DESC LIMIT 1000) "
      "WHERE status_code >= 400 OR error_message IS NOT NULL OR completed = 0)");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, now_ms - 172'800'000); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  return statement->column_bool(0);
}

tray::TraySources tray_sources(std::shared_ptr<database::Database> db,
                               std::shared_ptr<providers::takeover::ProxyService> proxy_service,
                               std::shared_ptr<updater::PendingUpdate> pending_update) {
  tray::TraySources sources;
  sources.language = [] { return proxy::core::current_ui_language(); };
  // A switch or a save of Codex's connection rewrites its file under the switch lock. While one
  // runs the tray shows the takeover as it last read it: the file is the switch's work in
  // progress, and a parse of a large one beside the switch's own would double what the switch
  // takes. Its own reading holds the lock, so no switch starts in the middle of it; once the exit
  // has begun it reads the file no more.
  sources.codex_takeover =
      [proxy_service,
       shown = std::make_shared<Guarded<std::optional<TakeoverShown>>>()]() -> AppResult<TakeoverShown> {
    if (!proxy_service) return fail(AppError::msg("proxy service unavailable"));
    const bool exiting = proxy_service->exiting();
    auto held = exiting ? std::nullopt : proxy_service->try_lock_switch("codex");
    if (!held) {
      if (auto last = shown->get()) return *last;
      // Nothing shown yet: at the exit the takeover is ending; else this first reading goes on.
      if (exiting) return TakeoverShown{false, false};
    }
    // The takeover status, not the route probe: with Codex not taken over there is no route
    // credential to probe with, and the connection is simply off.
    auto status = providers::takeover::get_takeover_status(*proxy_service);
    if (!status) return fail(std::move(status.error()));
    const TakeoverShown read{status->codex_route_ready, status->codex};
    shown->set(read);
    return read;
  };
  sources.provider_name = [db]() -> AppResult<std::optional<std::string>> {
    auto id = settings::get_current_provider_codex();
    if (!id || id->empty() || !db) return std::optional<std::string>();
    auto provider = database::dao::providers::get_provider_by_id(*db, *id, "codex");
    if (!provider) return fail(provider.error());
    if (!*provider) return std::optional<std::string>();
    return std::optional<std::string>((*provider)->name);
  };
  sources.update_version = [pending_update]() -> std::optional<std::string> {
    if (!pending_update) return std::nullopt;
    std::lock_guard lock(pending_update->mutex);
    auto info = updater::current_info(pending_update->state);
    if (!info) return std::nullopt;
    return info->version;
  };
  // The official quota line: the monitor's rounded remaining percents of the windows it trusts.
  sources.quota = []() -> std::optional<tray::TrayQuotaSummary> {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto figures = official_quota::tray_figures(now);
    if (!figures) return std::nullopt;
    tray::TrayQuotaSummary summary;
    for (std::size_t i = 0; i < summary.size(); ++i) {
      if (!(*figures)[i]) continue;
      summary[i] = {true, static_cast<std::uint8_t>(std::clamp((*figures)[i].value(), 0, 100))};
    }
    return summary;
  };
  sources.recent_errors = [db]() -> AppResult<bool> {
    if (!db) return false;
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return has_recent_errors(*db, now_ms);
  };
  return sources;
}

}  // namespace larkspan::shell
