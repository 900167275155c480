#include "app/setup.hpp"
#include "usage/official_first/official_first.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "base/config/atomic_write.hpp"
#include "base/config/crash_log_paths.hpp"
#include "base/config/paths.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/app_managed.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "database/dao/settings.hpp"
#include "database/startup.hpp"
#include "codex/live/live_provider.hpp"
#include "net/egress/status.hpp"
#include "net/outbound_proxy/global_client.hpp"
#include "base/runtime/runtime.hpp"
#include "proxy/service/main_road/main_road.hpp"
#include "accounts/connection_sources.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "app/shell/interface_recovery.hpp"
#include "app/shell/login_item_migrations.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/tray_sources.hpp"
#include "app/shell/updater.hpp"
#include "proxy/core/ui_language.hpp"
#include "service_identity/auth_sync.hpp"
#include "service_identity/origins.hpp"
#include "base/support/redact.hpp"
#include "usage/access_log_view.hpp"
#include "usage/cost_backfill.hpp"
#include "usage/model_pricing.hpp"
#include "usage/official_quota/chronicle_guard.hpp"
#include "usage/official_quota/refresh.hpp"
#include "app/app_store.hpp"
#include "app/init_error.hpp"
#include "app/file_log.hpp"
#include "app/startup_dialogs.hpp"

namespace larkspan::lib {

namespace {

// The global outbound client with the saved proxy; an unusable saved value is
// cleared and the client falls back to a direct connection. Start-up goes on
// in every case.
void init_global_outbound_proxy(database::Database& db) {
  auto saved = database::dao::settings::get_setting(db, "global_proxy_url");
  const std::optional<std::string> url = saved ? *saved : std::nullopt;
  auto initialised = proxy::http_client::init_or_update(url);
  if (initialised) return;
  spdlog::error("[GlobalProxy] [GP-005] Failed to initialize with saved config: {}",
                redact::secrets(initialised.error().display()));
  if (url) {
    spdlog::warn("[GlobalProxy] [GP-006] Clearing invalid proxy config from database");
    if (auto cleared = database::dao::settings::clear_global_proxy_url(db, std::nullopt); !cleared) {
      spdlog::error("[GlobalProxy] [GP-007] Failed to clear invalid config: {}", cleared.error().display());
    }
  }
  if (auto direct = proxy::http_client::init_or_update(std::nullopt); !direct) {
    spdlog::error("[GlobalProxy] [GP-008] Failed to initialize direct connection: {}", direct.error().display());
  }
}

}  // namespace

void app_setup(SetupContext& context) {
  // 1. TLS crypto provider: OpenSSL 3 initialises itself on first use; nothing to install.

  // 2. Data-folder override from the store file.
  apply_app_config_dir_override();

  // 3. Relabel the help-menu recovery item (headless, there is no help menu).
  interface_recovery::relabel_menu_item(*context.shell->recovery);

  // 4. The log base folder: the data folder as it is now.
  crash_log::set_log_base_dir(config::get_app_config_dir());

  // 5. Data-folder safety check (first of three runs).
  check_app_data_dir();

  // 6. Log folder.
  const auto log_dir = crash_log::get_log_dir();
  if (auto made = config::ensure_dir(log_dir); !made) {
    std::fprintf(stderr, "创建记录文件夹失败。\n%s\n", made.error().display().c_str());
  }

  // 7. The log file "lk-dev"; failure is fatal.
  if (auto opened = open_log_file(log_dir); !opened) fail_startup(opened.error());

  // 8. Data-folder safety check (second run).
  check_app_data_dir();

  // 9. Level info and the banner.
  spdlog::set_level(spdlog::level::info);
  spdlog::info("=== Larkspan v0.5.96 started ===");

  // 10. Complete (or roll back) an interrupted guarded write of Codex's config.toml (its
  //     leftover temporary files go first), and drop the data folder's leftovers too.
  codex_config_write::recover_pending_write_at_startup();
  if (const auto removed = config::remove_stale_temp_files(config::get_app_config_dir()); removed > 0) {
    spdlog::info("Removed {} temporary files of interrupted writes in the data folder", removed);
  }

  // 11. Data-folder override again.
  apply_app_config_dir_override();

  // 12. Debugging override of the service origins.
  lk_dev_origins::log_override();

  // 13. Windows AppUserModelID: no counterpart on Linux.

  // 14. Legacy config.json, database version pre-check, database open and migration
  //     (Retry and Exit dialog; a database newer than the program records the init
  //     error and ends the setup step early).
  const database::startup::StartupIo database_io{
      dialog_language(),
      [](const database::startup::DatabaseDialog& d) {
        return run_blocking_dialog({d.message, d.title, d.retry_label, d.exit_label});
      },
      [](const AppError& e) { return ask_retry_or_exit(e); }, [](int code) { end_process(code); }};
  const auto legacy_config = database::startup::load_legacy_at_startup(codex_config::get_codex_config_dir(), database_io);
  auto opened = database::startup::open_at_startup(
      config::get_database_path(),
      {.sanitize_codex_settings =
           [](const boost::json::value& settings, const std::optional<std::string>& category) {
             return codex_live::sanitize_provider_settings(
                 settings, category ? std::optional<std::string_view>(*category) : std::nullopt);
           },
       .codex_home = [] { return codex_config::get_codex_config_dir(); },
       .apply_pricing_file = [](database::Database& db) -> AppResult<void> {
         auto applied = services::model_pricing::apply_pricing_file(db);
         if (!applied) return fail(applied.error());
         return {};
       },
       .backfill_costs_locked = [](database::Connection& conn) { return services::usage_stats::backfill_costs_locked(conn); }},
      database_io);
  if (opened.newer) {
    set_init_error({opened.newer->path.string(), "", "db_version_too_new",
                    static_cast<std::uint32_t>(opened.newer->version), database::kSupportedSchemaVersion});
    return;
  }
  context.database = std::move(opened.db);

  // 15. Data-folder safety check (third run).
  check_app_data_dir();

  // 16. Access-log body capture switch from the database.
  if (auto capture = database::dao::settings::get_setting_flag(*context.database, access_log::kCaptureSettingKey);
      capture) {
    access_log::capture_bodies_flag().store(*capture);
  } else {
    spdlog::warn("读取访问日志内容记录开关失败，保持关闭: {}", capture.error().display());
  }

  // 17. Log level from the stored log configuration.
  if (auto config = context.log_config_store->get(); !config) {
    spdlog::set_level(spdlog::level::info);
    spdlog::warn("读取日志配置失败，已回退到 info: {}", config.error().display());
  } else {
    spdlog::set_level(commands::log_settings::level_filter(*config));
    spdlog::info("已加载日志配置: enabled={}, level={}", config->enabled, config->level);
  }

  // 18. Import the legacy configuration and archive config.json.
  if (legacy_config) database::startup::import_legacy_at_startup(context.database, *legacy_config, database_io);
  // 19. The proxy service over the database handle (the only service of AppState so far).
  context.proxy_service = std::make_shared<services::proxy::ProxyService>(context.database);
  // Every proxy server the service starts forwards through the provider loop, with Official first.
  services::main_road::install(context.proxy_service, proxy::official_first::hooks(context.database));
  context.table->states().manage(context.proxy_service);
  // 20. Hand the application handle to the proxy service: events go through the event bus.
  context.proxy_service->attach_shell();
  // 21. Mission-control brake task: this build has no mission control.

  // 22. Data-folder override a third time.
  apply_app_config_dir_override();

  // 23. DeepLinkState, TrayNavigationState, TrayMenuState and PendingUpdate were
  //     registered with the shell's commands; deep links arrive through the
  //     single-instance channel. The update hand-over runs the exit clean-up first.
  context.shell->updater_settings = [service = context.proxy_service] {
    auto settings = updater::UpdaterSettings::from_environment();
    settings.before_install = [service] {
      if (service) services::proxy::cleanup_before_exit(*service);
    };
    return settings;
  };
  // 24. Tray: the in-memory icon and menu.
  tray::create_tray(*context.shell->tray_menu, proxy::messages::current_ui_language());
  // 25. Register AppState: the proxy service is registered above.
  // 26. Application handle for event emitters: events go through the event bus.
  // 27. Sharing start-up and remote-control auto-start: neither is in this build. Tray refresh:
  tray::start_refresh_loop(context.shell->tray_menu, shell::tray_sources(context.database, context.proxy_service,
                                                                          context.shell->pending_update));
  // 28. Periodic update check.
  updater::start_periodic_check(context.shell->pending_update, context.shell->updater_settings());
  // 29. Launch-at-login migrations.
  auto_launch::run_login_item_migrations(*context.database, codex_auth_vault::get_receipt_path());
  // The managed connection's sources: the provider key for the sign-in sync, the
  // connection for the egress binding.
  lk_dev_provision::install_connection_sources(context.database);
  // 30. Credential refresh worker (once per process); this build has no workspace sync worker.
  lk_dev_auth_sync::start_refresh_worker(std::make_shared<lk_dev_auth_sync::RefreshControl>());
  // 31. Egress binding refresh task (events go through the event bus, which needs no slot).
  // On a strand: the task and the wake-ups sent to it share its channel.
  boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()), net::egress_binding::refresh_task(),
                        boost::asio::detached);
  // 32. Official quota: settings, policy warm-up, reminded reset time and the refresh
  //     task; then the Computer History guard's stored state.
  official_quota::load_at_startup(*context.database);
  official_quota::install_refresh_starter();
  official_quota::start_refresh_task(context.database);
  chronicle_guard::load_at_startup(context.database);
  codex_config_write::set_chronicle_pause_probe(
      [] { return chronicle_guard::hold_flag().load() && chronicle_guard::load_state().paused_at.has_value(); });
  // 33. Capability-scan snapshot and first scan: this build has no capability scan.
  // 34. Global outbound proxy from the saved setting (GP-005 to GP-008 on failure).
  init_global_outbound_proxy(*context.database);
  // 35. Start-up recovery of a takeover left by an abnormal exit, then the proxy state
  //     (this build has no Quorvel discovery or mission trust check).
  runtime::spawn_blocking([service = context.proxy_service] { services::proxy::recover_after_abnormal_exit(*service); });
  // 36. Session-sync channel and task: this build has no session sync.
  // 37. Skills sync task: this build has no skills sync.
  // 38. Show or hide the main window: headless, there is no window.
  // 39. Database start-up upkeep on the blocking pool.
  database::startup::start_upkeep(context.database);
  // 40. Pricing sync task, the last background task: copies the public model catalogue's
  //     prices, then the pricing file again so the user's entries win.
  services::model_pricing::sync_task(context.database, services::model_pricing::models_dev_catalogue_source());
}

}  // namespace larkspan::lib
