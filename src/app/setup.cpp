#include "app/setup.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "app/app_store.hpp"
#include "app/crash_handler.hpp"
#include "app/features.hpp"
#include "app/file_log.hpp"
#include "app/init_error.hpp"
#include "app/main_queue.hpp"
#include "app/shell/interface_recovery.hpp"
#include "app/shell/login_item_migrations.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/tray_sources.hpp"
#include "app/shell/updater.hpp"
#include "app/startup_dialogs.hpp"
#include "base/config/atomic_write.hpp"
#include "base/config/crash_log_paths.hpp"
#include "base/config/paths.hpp"
#include "base/runtime/exit_signal.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/redact.hpp"
#include "base/support/version.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/app_managed.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "codex/live/live_provider.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "commands/judge_probe.hpp"
#include "database/dao/settings.hpp"
#include "database/startup.hpp"
#include "net/egress/status.hpp"
#include "net/outbound_proxy/global_client.hpp"
#include "providers/main_road/main_road.hpp"
#include "proxy/core/ui_language.hpp"
#include "quorvel/selection.hpp"
#include "service_identity/auth_sync.hpp"
#include "service_identity/origins.hpp"
#include "usage/access_log_view.hpp"
#include "usage/cost_backfill.hpp"
#include "usage/model_pricing.hpp"

namespace larkspan::app {

namespace {

// The global outbound client with the saved proxy; an unusable saved value is
// cleared and the client falls back to a direct connection. Start-up goes on
// in every case.
void init_global_outbound_proxy(database::Database& db) {
  auto saved = database::dao::settings::get_setting(db, "global_proxy_url");
  const std::optional<std::string> url = saved ? *saved : std::nullopt;
  auto initialised = net::outbound_proxy::init_or_update(url);
  if (initialised) return;
  spdlog::error("[GlobalProxy] [GP-005] Failed to initialize with saved config: {}",
                redact::secrets(initialised.error().display()));
  if (url) {
    spdlog::warn("[GlobalProxy] [GP-006] Clearing invalid proxy config from database");
    if (auto cleared = database::dao::settings::clear_global_proxy_url(db, std::nullopt); !cleared) {
      spdlog::error("[GlobalProxy] [GP-007] Failed to clear invalid config: {}", cleared.error().display());
    }
  }
  if (auto direct = net::outbound_proxy::init_or_update(std::nullopt); !direct) {
    spdlog::error("[GlobalProxy] [GP-008] Failed to initialize direct connection: {}",
                  direct.error().display());
  }
}

}  // namespace

// The start-up sequence, in its fixed order. Steps of the desktop program with no
// counterpart in this headless Linux build are left out: the TLS provider (OpenSSL 3
// initialises itself), the AppUserModelID and the main window. The features' own tasks
// (sharing's launch task, the session and skills sync) join through the feature list.
void app_setup(SetupContext& context) {
  // Data folder: the override from the store file.
  apply_app_config_dir_override();

  // Interface recovery: relabel the help-menu item (headless, there is no help menu).
  interface_recovery::relabel_menu_item(*context.shell->recovery);

  // Log base folder: the data folder as it is now.
  crash_log::set_log_base_dir(config::get_app_config_dir());

  // Data-folder safety check (first of three runs).
  check_app_data_dir();

  // Log folder.
  const auto log_dir = crash_log::get_log_dir();
  if (auto made = config::ensure_dir(log_dir); !made) {
    std::fprintf(stderr, "创建记录文件夹失败。\n%s\n", made.error().display().c_str());
  }
  // A fatal signal's report goes to the data folder from now on (it exists with the log folder).
  prepare_signal_crash_report();

  // Log file "lk-dev"; failure is fatal.
  if (auto opened = open_log_file(log_dir); !opened) fail_startup(opened.error());

  // Data-folder safety check (second run).
  check_app_data_dir();

  // Banner, at level info.
  spdlog::set_level(spdlog::level::info);
  spdlog::info("=== Larkspan v{} started ===", version::current());

  // Interrupted writes: complete (or roll back) a guarded write of Codex's config.toml
  // (its leftover temporary files go first), and drop the leftovers of the data folder and of
  // the folders inside it (the team memory's state files, say) too. Only instances write
  // there, and this one holds the single-instance lock: every other has ended.
  codex_config_write::recover_pending_write_at_startup();
  if (const auto removed =
          config::remove_stale_temp_files(config::get_app_config_dir(), 1, config::TempWriters::ThisProcess);
      removed > 0) {
    spdlog::info("Removed {} temporary files of interrupted writes in the data folder", removed);
  }

  // Data folder: the override again.
  apply_app_config_dir_override();

  // Service origins: log a debugging override.
  service_identity::origins::log_override();

  // Database: legacy config.json, version pre-check, open and migration (Retry and
  // Exit dialog; a database newer than the program records the init error and ends
  // the setup step early).
  const database::startup::StartupIo database_io{
      dialog_language(),
      [](const database::startup::DatabaseDialog& d) {
        return run_blocking_dialog({d.message, d.title, d.retry_label, d.exit_label});
      },
      [](const AppError& e) { return ask_retry_or_exit(e); }, [](int code) { end_process(code); }};
  const auto legacy_config =
      database::startup::load_legacy_at_startup(codex_config::get_codex_config_dir(), database_io);
  auto opened = database::startup::open_at_startup(
      config::get_database_path(),
      {.sanitize_codex_settings =
           [](const boost::json::value& settings, const std::optional<std::string>& category) {
             return codex_live::sanitize_provider_settings(
                 settings, category ? std::optional<std::string_view>(*category) : std::nullopt);
           },
       .codex_home = [] { return codex_config::get_codex_config_dir(); },
       .apply_pricing_file = [](database::Database& db) -> AppResult<void> {
         auto applied = model_pricing::apply_pricing_file(db);
         if (!applied) return fail(applied.error());
         return {};
       },
       .backfill_costs_before =
           [](database::Database& db, std::int64_t created_before) {
             return cost_backfill::backfill_costs_before(db, created_before);
           },
       // The built-in backup policy (the settings'); the exit test reads the exit flag.
       .backup_policy = nullptr,
       .app_exiting = [exiting = context.app_exiting] { return exiting->load(std::memory_order_relaxed); }},
      database_io);
  if (opened.newer) {
    set_init_error({opened.newer->path.string(), "", "db_version_too_new",
                    static_cast<std::uint32_t>(opened.newer->version), database::kSupportedSchemaVersion});
    return;
  }
  context.database = std::move(opened.db);

  // Data-folder safety check (third run).
  check_app_data_dir();

  // Access-log body capture switch from the database.
  if (auto capture =
          database::dao::settings::get_setting_flag(*context.database, access_log_view::kCaptureSettingKey);
      capture) {
    access_log_view::capture_bodies_flag().store(*capture);
  } else {
    spdlog::warn("读取访问日志记录内容开关失败，按关处理: {}", capture.error().display());
  }

  // Log level from the stored log configuration.
  if (auto config = context.log_config_store->get(); !config) {
    spdlog::set_level(spdlog::level::info);
    spdlog::warn("读取日志配置失败，已回退到 info: {}", config.error().display());
  } else {
    spdlog::set_level(commands::log_settings::level_filter(*config));
    spdlog::info("已加载日志配置: enabled={}, level={}", config->enabled, config->level);
  }

  // Legacy configuration: import it and archive config.json.
  if (legacy_config)
    database::startup::import_legacy_at_startup(context.database, *legacy_config, database_io);

  // Proxy service over the database handle (the only service of AppState so far), with
  // the features' routes and their steps at StartPoint::ProxyService.
  context.proxy_service = std::make_shared<providers::takeover::ProxyService>(context.database);
  context.proxy_service->add_route_registration(commands::feature_routes(features()));
  commands::run_start_steps(features(), commands::StartPoint::ProxyService, context);
  // The sharing risk guard reaches the judge through the hook below the feature tier.
  commands::judge_probe::set_sharing_guard_probe(
      [db = context.database](std::string text, std::string question) {
        return quorvel::probe_yes_no(db, quorvel::ProbePurpose::SharingGuard, std::move(text),
                                     std::move(question));
      });
  // Every proxy server the service starts forwards through the provider loop (with
  // Official first when a feature plugged it in).
  providers::main_road::install(context.proxy_service, context.official_first, context.quorvel_routing);
  context.table->states().manage(context.proxy_service);
  // Shell attached to the proxy service: its events go through the event bus, and a
  // takeover or failover switch refreshes the tray at once.
  context.proxy_service->attach_shell(&tray::request_tray_refresh);

  // Data folder: the override a third time.
  apply_app_config_dir_override();

  // Updates: the shell's states (deep links, tray navigation and menu, pending update)
  // were registered with its commands; deep links arrive through the single-instance
  // channel. The update hand-over runs the exit clean-up first.
  context.shell->updater_settings = [&context] {
    auto settings = updater::UpdaterSettings::from_environment(context.shell->update_public_key);
    settings.before_install = [&context] { run_exit_cleanup(context); };
    return settings;
  };
  // Tray: the in-memory icon and menu, and its refresh loop.
  tray::create_tray(*context.shell->tray_menu, proxy::core::current_ui_language());
  // On a desktop the menu's clicks arrive on the bus thread: they are handled on the main thread.
  tray::show_on_desktop(context.shell->tray_menu, [shell = context.shell](const std::string& id) {
    main_queue().post([shell, id] {
      tray::on_tray_menu_event(id, *shell->navigation, shell->quit);
      interface_recovery::on_recover_menu(shell->recovery, id);
    });
  });
  tray::start_refresh_loop(
      context.shell->tray_menu,
      shell::tray_sources(context.database, context.proxy_service, context.shell->pending_update));

  // Background tasks, in order: the update check, launch-at-login migrations, the
  // credential refresh worker, the egress binding refresh, the features' tasks
  // (StartPoint::BackgroundTasks), the global outbound proxy, takeover recovery followed
  // by the database upkeep and, last, the pricing sync.
  updater::start_periodic_check(context.shell->pending_update, context.shell->updater_settings());
  login_item_migrations::run_login_item_migrations(*context.database, codex_login_cache::get_receipt_path());
  // The credential refresh worker runs once per process.
  service_identity::auth_sync::start_refresh_worker(
      std::make_shared<service_identity::auth_sync::RefreshControl>());
  // The egress binding refresh runs on a strand: the task and the wake-ups sent to it
  // share its channel.
  boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()), net::egress::refresh_task(),
                        boost::asio::detached);
  commands::run_start_steps(features(), commands::StartPoint::BackgroundTasks, context);
  // Global outbound proxy from the saved setting (GP-005 to GP-008 on failure).
  init_global_outbound_proxy(*context.database);
  // Recovery of a takeover left by an abnormal exit, then the proxy state. The database
  // upkeep and the cost back-fill start once the proxy is back: over a large request log
  // they hold the database for seconds, and the proxy's start must not wait behind them.
  runtime::spawn_blocking([&context] {
    {
      // One piece of work over Codex's file: each large text of it is judged once.
      toml_edit::JudgedTextsScope recovery;
      providers::takeover::recover_after_abnormal_exit(*context.proxy_service);
    }
    // An exit that began meanwhile leaves the recovery's later steps to the next start.
    if (context.app_exiting->load(std::memory_order_relaxed)) return;
    // The recovery may have taken Codex over again: the tray shows it now, not at its next tick.
    context.proxy_service->request_tray_refresh();
    database::startup::start_upkeep(context.database);
    // Costs of rows logged before their model had a price, a batch at a time beside the proxy.
    if (context.database) (void)cost_backfill::backfill_costs_in_background(context.database);
    commands::run_start_steps(features(), commands::StartPoint::TakeoverRecovered, context);
    commands::run_start_steps(features(), commands::StartPoint::RecoveryFinished, context);
  });
  // Pricing sync: the public model catalogue's prices, then the pricing file again so
  // the user's entries win.
  model_pricing::sync_task(context.database, model_pricing::models_dev_catalogue_source());
}

void run_exit_cleanup(SetupContext& context) {
  // First: the upkeep stops at its next check instead of holding the exit for minutes, and
  // every wait of blocking work on a child or a time-out ends now (its children with it).
  context.app_exiting->store(true, std::memory_order_relaxed);
  runtime::begin_exit();
  if (context.proxy_service) {
    toml_edit::JudgedTextsScope restore;
    providers::takeover::cleanup_before_exit(*context.proxy_service);
  }
  commands::run_exit_steps(features(), context);
}

}  // namespace larkspan::app
