// Takeover on and off, the restore of Codex's own configuration, the server stop, the hot
// switch of the provider and the start-up/exit recovery. Every change of Codex's live files
// here runs under the Codex switch lock.
#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <filesystem>
#include <future>

#include "base/support/event_bus.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "codex/live/live_provider.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "providers/live/live.hpp"
#include "providers/takeover/local_cli_link.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "providers/takeover/quorvel_entry.hpp"
#include "providers/takeover/sharing_stop_hook.hpp"
#include "providers/takeover/write_record.hpp"
#include "proxy/server/database_store.hpp"
#include "settings/accessors.hpp"
#include "settings/app_config/app_type.hpp"

namespace larkspan::providers::takeover {

namespace json = boost::json;
namespace proxy_dao = database::dao::proxy;
namespace providers_dao = database::dao::providers;
namespace live = providers::live;
using larkspan::proxy::server::InFlight;

namespace {

AppResult<void> run_statement(database::Database& db, std::string_view sql,
                              std::optional<std::string_view> arg) {
  auto lock = db.lock("lk_dev_lib::database::dao::proxy");
  auto stmt = lock->prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (arg) {
    if (auto bound = stmt->bind(1, *arg); !bound) return fail(std::move(bound.error()));
  }
  if (auto ran = stmt->run(); !ran) return fail(std::move(ran.error()));
  return {};
}

/// The running server's requests stop writing provider health rows (`off`: a clearing of the
/// rows follows, and no row of theirs may land after it), or write them again.
void switch_health_rows(ProxyService& service, bool off) {
  std::lock_guard lock(service.slots().mutex);
  if (service.slots().server) service.slots().server->state()->health_rows_off->store(off);
}

AppResult<std::int64_t> count_enabled_rows(database::Database& db) {
  auto lock = db.lock("lk_dev_lib::database::dao::proxy");
  auto count = lock->query_int("SELECT COUNT(*) FROM proxy_config WHERE enabled = 1");
  if (!count) return fail(std::move(count.error()));
  return *count;
}

AppResult<void> set_enabled_flag(ProxyService& service, bool enabled, std::string_view failure_prefix) {
  auto row = proxy_dao::get_app_proxy_config(service.db(), "codex");
  if (!row) return fail(AppError::msg("获取 codex 配置失败: " + row.error().display()));
  row->enabled = enabled;
  if (auto saved = proxy_dao::update_app_proxy_config(service.db(), *row); !saved) {
    return fail(AppError::msg(std::string(failure_prefix) + saved.error().display()));
  }
  return {};
}

/// A takeover switch asked for once the exit has begun: the exit's clean-up owns Codex's file.
AppResult<void> refused_at_exit() { return fail(switch_refused_at_exit()); }

bool account_route_gate(ProxyService& service) {
  auto store = larkspan::proxy::server::database_settings_store(service.database());
  return larkspan::proxy::codex_client_gate::account_route_https_gate(store.get(), service.probe_cell());
}

/// Whether the snapshot's config.toml names the provider Codex uses (`model_provider`).
bool names_a_provider(const json::value& snapshot) {
  auto text = live::string_member(snapshot, "config");
  if (!text) return false;
  auto doc = codex_config::parse_document(*text);
  if (!doc) return true;  // the takeover edits report the parse failure
  auto id = doc->get_string({"model_provider"});
  return id && !id->empty();
}

/// Turning on: the takeover form written for the current provider.
AppResult<void> write_takeover(ProxyService& service) {
  auto address = build_takeover_base_url(service);
  if (!address) return fail(std::move(address.error()));
  auto credential = get_route_credential(service);
  if (!credential) return fail(std::move(credential.error()));
  const auto url = join_takeover_url(*address, *credential);
  auto snapshot = read_codex_config_toml();
  if (!snapshot) return fail(std::move(snapshot.error()));
  auto provider = require_current_provider(service);
  if (!provider) return fail(std::move(provider.error()));
  if (!codex_live::is_official_provider(*provider) && !names_a_provider(*snapshot)) {
    // A live file without a provider (none at all, say): the takeover edits would put the
    // proxy's URL at the top level, where Codex does not look. The provider's own settings
    // name one, so the takeover form is built from them, as a hot switch builds it.
    if (auto built = build_effective_codex_config(service, *provider, false); !built) return built;
    spdlog::info("Codex Live 配置已接管，代理地址: {}", redact_route_token(url));
    return {};
  }
  const bool gate = account_route_gate(service);
  if (auto applied = codex_live::apply_takeover_provider_section(*snapshot, url, *provider, gate,
                                                                 takeover_mcp_steps(service, *provider));
      !applied) {
    return fail(std::move(applied.error()));
  }
  if (auto written = codex_live::rewrite_live_for_takeover(
          *snapshot, &*provider, live::provider_dialect(*provider), false, service.remembered_choice(),
          live::app_managed_settings());
      !written) {
    return fail(std::move(written.error()));
  }
  spdlog::info("Codex Live 配置已接管，代理地址: {}", redact_route_token(url));
  return {};
}

AppResult<void> remove_takeover_routes() {
  auto snapshot = read_codex_config_toml();
  if (!snapshot) return fail(std::move(snapshot.error()));
  const auto strip = [](std::string_view text) -> AppResult<std::string> {
    auto stripped = strip_proxy_mcp_entries(text);
    if (!stripped) return fail(std::move(stripped.error()));
    return std::move(*stripped);
  };
  if (auto cleaned = codex_live::remove_takeover_traces(*snapshot, strip); !cleaned) {
    return fail(std::move(cleaned.error()));
  }
  return write_live_snapshot(*snapshot, false);
}

}  // namespace

AppResult<void> ensure_server_started(ProxyService& service) {
  larkspan::proxy::server::StartInputs inputs;
  inputs.load_route_token = [&service]() -> AppResult<std::string> {
    auto token = load_or_create_route_token(service.db());
    if (!token) return fail(std::move(token.error()));
    return *token;
  };
  inputs.routes = [&service] { return service.route_table(); };
  inputs.prepare = [&service](const std::shared_ptr<larkspan::proxy::server::ProxyState>& state) {
    service.prepare_server(state);
  };
  auto started = larkspan::proxy::server::proxy_server_start(service.slots(), service.database(), inputs);
  if (!started) return fail(std::move(started.error()));
  return {};
}

AppResult<bool> codex_needs_local_routing(ProxyService& service) {
  auto provider = get_current_provider(service);
  if (!provider) return fail(std::move(provider.error()));
  if (!*provider) return false;
  return larkspan::proxy::codex_client_gate::needs_dialect_conversion(
      (*provider)->meta ? (*provider)->meta->api_format : std::nullopt);
}

AppResult<void> build_effective_codex_config(ProxyService& service, const app_config::Provider& provider,
                                             bool forget_model_choice) {
  auto effective = [&]() -> AppResult<json::value> {
    // The live file lends its MCP servers here and goes: the rewrite below reads it again itself,
    // and near the size limit this copy is megabytes.
    auto live_snapshot = read_codex_config_toml();
    auto built = live::apply_common_config(service.db(), provider);
    if (!built) return fail(AppError::msg("构建 codex 有效配置失败: " + built.error().display()));
    if (live_snapshot) {
      if (auto merged = merge_mcp_servers_on_restore(*built, *live_snapshot); !merged)
        return fail(std::move(merged.error()));
    }
    return built;
  }();
  if (!effective) return fail(std::move(effective.error()));
  auto address = build_takeover_base_url(service);
  if (!address) return fail(std::move(address.error()));
  auto credential = get_route_credential(service);
  if (!credential) return fail(std::move(credential.error()));
  const auto url = join_takeover_url(*address, *credential);
  const bool gate = account_route_gate(service);
  if (auto applied = codex_live::apply_takeover_provider_section(*effective, url, provider, gate,
                                                                 takeover_mcp_steps(service, provider));
      !applied) {
    return fail(std::move(applied.error()));
  }
  if (auto written = codex_live::rewrite_live_for_takeover(
          *effective, &provider, live::provider_dialect(provider), forget_model_choice,
          service.remembered_choice(), live::app_managed_settings());
      !written) {
    return fail(std::move(written.error()));
  }
  return {};
}

// ---- Takeover on and off -----------------------------------------------------------------------

namespace {

/// Whether Codex's config.toml is still exactly what the stored backup holds: a takeover that
/// failed before it wrote anything (on a file that does not parse, say) left nothing to put
/// back. Read as a snapshot, so that a write the takeover left half done is finished first.
bool live_is_the_backup(ProxyService& service) {
  auto backup = proxy_dao::get_live_backup(service.db(), "codex");
  if (!backup || !*backup) return false;
  boost::system::error_code ec;
  auto snapshot = json_read::parse((*backup)->original_config, ec);
  if (ec || !snapshot.is_object()) return false;
  const auto* existed = snapshot.as_object().if_contains("configExisted");
  const bool backup_existed = !existed || !existed->is_bool() || existed->as_bool();
  const auto backup_text = live::string_member(snapshot, "config");
  auto files =
      codex_config_write::read_codex_files_snapshot_for_restore(codex_config::get_codex_config_dir());
  if (!files) return false;
  const auto& live_text = files->config_text();
  if (!backup_existed) return !live_text;
  return backup_text && live_text == *backup_text;
}

/// A config.toml the guarded writer refuses to write (a link, a folder) is refused before the
/// takeover takes its backup: a takeover that cannot write leaves nothing behind.
AppResult<void> refuse_config_the_writer_refuses() {
  const auto path = codex_config::get_codex_config_path();
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  if (ec || type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::regular)
    return {};
  auto refused = codex_config_write::guarded_file_text(
      path, codex_config_write::read_guarded_file(path, codex_config::kMaxConfigTomlBytes));
  if (!refused) return fail(std::move(refused.error()));
  return {};
}

void rollback_turn_on(ProxyService& service, const std::string& error) {
  spdlog::error("codex 接管 Live 配置失败，尝试恢复: {}", error);
  if (live_is_the_backup(service)) {
    (void)proxy_dao::delete_live_backup(service.db(), "codex");
    return;
  }
  if (auto restored = restore_live_from_backup(service); restored) {
    (void)proxy_dao::delete_live_backup(service.db(), "codex");
  } else {
    spdlog::error("codex 恢复 Live 配置失败，将保留备份以便下次启动恢复: {}", restored.error().display());
  }
}

void push_official_warning(ProxyService& service) {
  auto id = live::resolve_current_provider_id(service.db());
  if (!id || !*id) return;
  auto provider = providers_dao::get_provider_by_id(service.db(), **id, "codex");
  if (!provider || !*provider) return;
  if ((*provider)->category == "official" && (*provider)->id != "codex-official" &&
      service.shell_attached()) {
    json::object payload;
    payload["appType"] = "codex";
    payload["providerName"] = json::string((*provider)->name);
    emit_event("proxy-official-warning", json::value(std::move(payload)));
  }
}

/// Turning on. `backup_expected`: a takeover recorded earlier must still have its backup; false
/// only for the start after a quit or a recovery, which put Codex's file back and removed the
/// backup on purpose.
AppResult<void> turn_on(ProxyService& service, bool backup_expected) {
  if (!is_server_running(service)) {
    if (auto started = ensure_server_started(service); !started) return started;
  }
  auto row = proxy_dao::get_app_proxy_config(service.db(), "codex");
  if (!row) return fail(AppError::msg("获取 codex 配置失败: " + row.error().display()));
  bool need_backup = true;
  if (row->enabled) {
    bool has_backup = false;
    if (auto backup = proxy_dao::get_live_backup(service.db(), "codex"); !backup) {
      spdlog::warn("读取 codex 备份失败（将继续重建接管）: {}", backup.error().display());
    } else {
      has_backup = backup->has_value();
    }
    bool routed = false;
    if (auto probe = probe_codex_route(service); !probe) {
      spdlog::warn("检测 codex 接管配置失败（将继续重建接管）: {}", probe.error().display());
    } else {
      routed = probe->first;
    }
    if (has_backup && routed) {
      sync_server_current_provider(service);
      return {};
    }
    if (has_backup || backup_expected) {
      spdlog::warn("codex 标记为已接管，但 backup={} live_matches_current_proxy={}，正在重新接管并补齐 Live",
                   has_backup, routed);
    }
    if (has_backup) {
      if (auto restored = restore_live_from_backup(service); !restored) return restored;
      need_backup = false;
    }
  }
  if (need_backup) {
    if (auto safe = refuse_config_the_writer_refuses(); !safe) return safe;
    auto snapshot = read_codex_config_toml();
    if (!snapshot) return fail(std::move(snapshot.error()));
    if (is_taken_over_config(*snapshot)) {
      spdlog::warn(
          "codex Live 已被代理接管，不备份（避免把代理配置固化进备份槽）；下次 stop 会从 SSOT 重建 Live");
    } else if (auto saved =
                   proxy_dao::start_live_backup(service.db(), "codex", json_text::compact(*snapshot));
               !saved) {
      return fail(AppError::msg("备份 codex 配置失败: " + saved.error().display()));
    }
  }
  if (auto written = write_takeover(service); !written) {
    rollback_turn_on(service, written.error().display());
    return written;
  }
  if (auto flagged = set_enabled_flag(service, true, "设置 codex enabled 状态失败: "); !flagged)
    return flagged;
  sync_server_current_provider(service);
  push_official_warning(service);
  return {};
}

AppResult<void> turn_off(ProxyService& service) {
  auto row = proxy_dao::get_app_proxy_config(service.db(), "codex");
  if (!row) return fail(AppError::msg("获取 codex 配置失败: " + row.error().display()));
  if (!row->enabled) return {};
  if (auto restored = restore_live_config(service); !restored) return restored;
  forget_model_choice(service);
  // The requests still in flight write no health rows from here on: the rows are cleared now.
  switch_health_rows(service, true);
  // The backup, the flag and the health rows go together: a database that cannot take the
  // change (a full disk) keeps the takeover recorded, and Codex's file is taken over again to
  // match, so the answer, the flag and the file all say the takeover is still on.
  if (auto ended = proxy_dao::end_takeover_record(service.db(), "codex"); !ended) {
    switch_health_rows(service, false);
    spdlog::error("codex 接管状态无法清除，正在恢复接管: {}", ended.error().display());
    if (auto again = write_takeover(service); !again) {
      spdlog::error("codex 恢复接管失败（下次启动将从备份恢复）: {}", again.error().display());
    }
    return fail(AppError::msg("清除 codex enabled 状态失败: " + ended.error().display()));
  }
  spdlog::debug("Cleared provider health records for app codex");
  auto count = count_enabled_rows(service.db());
  if (!count) return fail(AppError::msg("检查接管状态失败: " + count.error().display()));
  if (*count == 0 && is_server_running(service)) {
    // The requests in flight finish on their own, with their normal rows.
    (void)stop_proxy_server(service, InFlight::Finish);
  } else {
    switch_health_rows(service, false);
  }
  return {};
}

}  // namespace

AppResult<void> set_takeover_for_app(ProxyService& service, std::string_view kind, bool enabled,
                                     bool user_request) {
  if (auto parsed = app_config::AppType::parse(kind); !parsed) {
    return fail(AppError::msg("无效的应用类型: " + parsed.error().display()));
  }
  auto guard = lock_codex_switch(service);
  if (!guard) return refused_at_exit();
  return set_takeover_for_app_locked(service, *guard, kind, enabled, user_request);
}

AppResult<void> set_takeover_for_app_locked(ProxyService& service, const SwitchGuard&, std::string_view kind,
                                            bool enabled, bool user_request) {
  if (auto parsed = app_config::AppType::parse(kind); !parsed) {
    return fail(AppError::msg("无效的应用类型: " + parsed.error().display()));
  }
  if (user_request && !enabled) {
    auto needs = codex_needs_local_routing(service);
    if (!needs) return fail(std::move(needs.error()));
    if (*needs) {
      return fail(AppError::msg(std::string(
          "当前 Codex API 格式需要协议转换，必须保持本地路由开启。请先改用 OpenAI Responses 格式。")));
    }
  }
  return enabled ? turn_on(service, true) : turn_off(service);
}

namespace {

/// What the start-up's second phase did.
enum class TakenAgain { NotWanted, TakenOver, Failed, RefusedAtExit };

/// The start-up's second phase: the takeover of a kind whose flag is still set, taken again. The
/// flag is read under the switch lock, so a switch the user made since the first phase (the
/// takeover turned off) is the last word; a takeover that fails is turned off in the same step.
TakenAgain take_over_again_at_start(ProxyService& service, bool backup_lost) {
  auto guard = lock_codex_switch(service);
  if (!guard) return TakenAgain::RefusedAtExit;
  auto row = proxy_dao::get_app_proxy_config(service.db(), "codex");
  if (!row || !row->enabled) {
    spdlog::debug("启动时无需恢复代理状态");
    return TakenAgain::NotWanted;
  }
  spdlog::info("检测到上次代理状态需要恢复，应用列表: [\"codex\"]");
  auto on = turn_on(service, backup_lost);
  if (on) return TakenAgain::TakenOver;
  // A takeover the exit cut short is left to the next start with the flag as it is.
  if (service.exiting()) return TakenAgain::RefusedAtExit;
  spdlog::error("✗ 恢复 codex 的代理接管状态失败: {}", on.error().display());
  if (auto off = turn_off(service); !off) {
    spdlog::error("清除 codex 代理状态失败: {}", off.error().display());
  }
  return TakenAgain::Failed;
}

}  // namespace

// ---- Restore -----------------------------------------------------------------------------------

AppResult<void> restore_live_config(ProxyService& service) {
  mark_local_cli_disconnected();
  const auto choice = capture_model_choice(service);
  auto backup = proxy_dao::get_live_backup(service.db(), "codex");
  if (!backup) return fail(AppError::msg("获取 codex Live 备份失败: " + backup.error().display()));
  if (*backup) {
    boost::system::error_code ec;
    auto snapshot = json_read::parse((*backup)->original_config, ec);
    if (ec) return fail(AppError::msg("解析 codex 备份失败: " + ec.message()));
    if (is_taken_over_config(snapshot)) {
      spdlog::warn("codex 备份本身已是代理占位符（异常历史状态），跳过备份，改走 SSOT 重建 Live");
    } else {
      snapshot = keep_user_model_on_restore(service, choice, std::move(snapshot));
      if (auto written = write_live_snapshot(snapshot, true, last_write_of(**backup)); !written)
        return written;
      spdlog::info("codex Live 配置已从备份恢复");
      return {};
    }
  }
  if (!is_live_taken_over()) return {};
  auto rebuilt = rebuild_live_from_provider(service);
  if (rebuilt && *rebuilt) {
    spdlog::info("codex Live 配置已从 SSOT 恢复（无备份兜底）");
    return {};
  }
  if (rebuilt) {
    spdlog::warn("codex Live 备份缺失，且无法从 SSOT 恢复，将尝试清理接管占位符");
  } else {
    spdlog::error("codex Live 备份缺失，SSOT 恢复失败，将尝试清理接管占位符: {}", rebuilt.error().display());
  }
  if (auto cleaned = remove_takeover_routes(); !cleaned) return cleaned;
  spdlog::info("codex Live 接管占位符已清理（无备份兜底）");
  return {};
}

AppResult<void> stop_proxy_server(ProxyService& service, InFlight in_flight) {
  mark_local_cli_disconnected();
  auto& slots = service.slots();
  decltype(slots.server) server;
  {
    std::lock_guard lock(slots.mutex);
    if (!slots.server) return fail(AppError::msg("代理服务器未运行"));
    server = std::move(slots.server);
    slots.route_token.reset();
  }
  // The wait for the server's end happens outside the slots' lock: status reads and the
  // other switches go on meanwhile.
  auto stopped = server->shutdown(in_flight);
  // What its connections still handle finishes on its own; the exit cuts it.
  if (in_flight == InFlight::Finish) slots.draining.add(*server);
  if (!stopped) return fail(AppError::msg("停止代理服务器失败: " + stopped.error().display()));
  auto global = proxy_dao::get_global_proxy_config(service.db());
  if (!global) return fail(AppError::msg("获取全局代理配置失败: " + global.error().display()));
  if (global->proxy_enabled) {
    global->proxy_enabled = false;
    if (auto saved = proxy_dao::update_global_proxy_config(service.db(), *global); !saved) {
      spdlog::warn("更新代理总开关失败: {}", saved.error().display());
    }
  }
  spdlog::info("代理服务器已停止");
  return {};
}

void close_server_left_running(ProxyService& service) {
  auto& slots = service.slots();
  decltype(slots.server) server;
  {
    std::lock_guard lock(slots.mutex);
    server = std::move(slots.server);
    slots.route_token.reset();
  }
  if (!server) return;
  spdlog::info("Closing the proxy server that the exit clean-up left running");
  if (auto closed = server->shutdown(); !closed) {
    spdlog::warn("Closing the proxy server at exit failed: {}", closed.error().display());
  }
}

// ---- Hot switch -------------------------------------------------------------------------------

void sync_server_current_provider(ProxyService& service) {
  auto provider = get_current_provider(service);
  if (!provider || !*provider) return;
  std::lock_guard lock(service.slots().mutex);
  if (service.slots().server)
    service.slots().server->set_active_target("codex", (*provider)->id, (*provider)->name);
}

namespace {

struct HotSwitchState {
  std::optional<std::string> previous_id;
  /// The backup's snapshot as the switch found it, as stored.
  std::optional<std::string> prior_backup;
  std::optional<json::value> live_before_direct_write;
  bool in_effect = false;
  bool server_running = false;
};

/// The provider a switch while taken over leaves takes the user's file as it stands, as a switch
/// outside a takeover takes it from the live file: here the backup holds that file (what Codex or
/// the user changed since the program's last write carried into it first). Its own login stays.
void backfill_leaving_provider(ProxyService& service, const std::string& id) {
  if (auto noted = codex_config_write::note_live_config(codex_config::get_codex_config_dir()); !noted) {
    spdlog::warn("读取 Codex config.toml 失败，离开的供应商未回填: {}", noted.error().display());
    return;
  }
  auto row = proxy_dao::get_live_backup_snapshot(service.db(), "codex");
  auto leaving = providers_dao::get_provider_by_id(service.db(), id, "codex");
  if (!row || !*row || !leaving || !*leaving) return;
  boost::system::error_code ec;
  auto backup = json_read::parse(**row, ec);
  const auto users_text = ec ? std::nullopt : live::string_member(backup, "config");
  if (!users_text) return;
  auto copy = **leaving;
  json::object from_file;
  if (const auto* own =
          copy.settings_config.is_object() ? copy.settings_config.as_object().if_contains("auth") : nullptr)
    from_file["auth"] = *own;
  from_file["config"] = json::string(*users_text);
  const json::value live_settings(std::move(from_file));
  std::vector<std::string> warnings;
  live::sync_common_config(service.db(), copy, live_settings, warnings);
  copy.settings_config = live::settings_from_live(service.db(), copy, live_settings);
  if (auto saved = providers_dao::save_provider(service.db(), "codex", copy); !saved)
    spdlog::warn("Backfill failed: {}", saved.error().display());
}

void rollback_hot_switch(ProxyService& service, const HotSwitchState& state) {
  if (!state.in_effect) return;
  AppResult<void> backup_result;
  // The backup the switch found goes back as it was stored; one the save refuses (a text that does
  // not read as a snapshot) leaves the row as it stands, never deleted.
  if (state.prior_backup) {
    auto saved = proxy_dao::save_live_backup(service.db(), "codex", *state.prior_backup);
    if (!saved) backup_result = fail(std::move(saved.error()));
  } else if (auto deleted = proxy_dao::delete_live_backup(service.db(), "codex"); !deleted) {
    backup_result = fail(std::move(deleted.error()));
  }
  if (!backup_result) spdlog::error("codex 热切换失败后恢复原备份失败: {}", backup_result.error().display());
  if (state.live_before_direct_write) {
    if (auto written = write_live_snapshot(*state.live_before_direct_write, false); !written) {
      spdlog::error("codex 热切换失败后恢复直接写入前的 Live 配置失败: {}", written.error().display());
    }
    return;
  }
  if (!state.previous_id) return;
  auto previous = providers_dao::get_provider_by_id(service.db(), *state.previous_id, "codex");
  if (!previous || !*previous || !state.server_running) return;
  if (auto rebuilt = build_effective_codex_config(service, **previous, false); !rebuilt) {
    spdlog::error("codex 热切换失败后恢复原 Live 配置失败: {}", rebuilt.error().display());
  }
}

}  // namespace

AppResult<bool> switch_provider_hot(ProxyService& service, std::string_view kind,
                                    std::string_view provider_id, bool forget_model_choice) {
  if (auto parsed = app_config::AppType::parse(kind); !parsed) {
    return fail(AppError::msg("无效的应用类型: " + parsed.error().display()));
  }
  auto target = providers_dao::get_provider_by_id(service.db(), provider_id, "codex");
  if (!target) return fail(AppError::msg("读取供应商失败: " + target.error().display()));
  if (!*target) return fail(AppError::msg("供应商不存在: " + std::string(provider_id)));
  const auto& provider = **target;
  if (codex_live::is_refused_while_taken_over(provider)) {
    return fail(AppError::msg(std::string(
        "代理接管模式下不能切换到官方供应商 (Cannot switch to official provider during proxy takeover)")));
  }
  HotSwitchState state;
  auto previous = live::resolve_current_provider_id(service.db());
  if (!previous) return fail(AppError::msg("读取当前供应商失败: " + previous.error().display()));
  state.previous_id = *previous;
  const auto previous_setting = settings::get_current_provider_codex();
  const bool changed = !state.previous_id || *state.previous_id != provider.id;
  // A sharing host stops when the target provider is another connection.
  if (auto stopped = stop_sharing_on_connection_change(provider); !stopped) return fail(stopped.error());

  auto backup = proxy_dao::get_live_backup_snapshot(service.db(), "codex");
  if (!backup) return fail(AppError::msg("读取 codex 备份失败: " + backup.error().display()));
  const bool backup_present = backup->has_value();
  const bool live_taken_over = is_live_taken_over();
  state.in_effect = backup_present || live_taken_over;
  state.server_running = live_taken_over && is_server_running(service);
  if (state.in_effect) state.prior_backup = std::move(*backup);
  if (backup_present && !live_taken_over) {
    auto snapshot = read_codex_config_toml();
    if (!snapshot) return fail(AppError::msg("读取 Codex 原 Live 配置失败: " + snapshot.error().display()));
    state.live_before_direct_write = std::move(*snapshot);
  }

  if (changed && state.previous_id && backup_present) backfill_leaving_provider(service, *state.previous_id);
  // From the backup's rebuild to the stored current provider, one step a kill leaves to the
  // next start to finish.
  const SwitchUnderWay under_way(service.db());
  auto apply = [&]() -> AppResult<void> {
    if (state.in_effect) {
      if (auto rebuilt = build_live_backup(service, "codex", provider); !rebuilt) return rebuilt;
    }
    if (state.in_effect && state.server_running) {
      if (auto written = build_effective_codex_config(service, provider, forget_model_choice); !written)
        return written;
    }
    if (backup_present && !live_taken_over) {
      auto effective = live::apply_common_config(service.db(), provider);
      if (!effective) return fail(AppError::msg("构建 Codex 有效配置失败: " + effective.error().display()));
      const json::value* auth = effective->is_object() ? effective->as_object().if_contains("auth") : nullptr;
      const auto text = live::string_member(*effective, "config");
      auto ids = live::mcp_server_ids(service.db());
      if (!ids) return fail(AppError::msg("读取 MCP 服务器列表失败: " + ids.error().display()));
      auto written = codex_live::write_live_provider_config(
          *effective, provider.category ? std::optional<std::string_view>(*provider.category) : std::nullopt,
          auth && auth->is_object() ? *auth : json::value(nullptr),
          text ? std::optional<std::string_view>(*text) : std::nullopt, live::provider_dialect(provider),
          *ids, live::app_managed_settings());
      if (!written) return fail(AppError::msg("写入 Codex 配置失败: " + written.error().display()));
    }
    return {};
  };
  if (auto applied = apply(); !applied) {
    rollback_hot_switch(service, state);
    return fail(std::move(applied.error()));
  }
  if (auto stored = settings::set_current_provider_codex(provider.id); !stored) {
    rollback_hot_switch(service, state);
    return fail(AppError::msg("更新本地当前供应商失败: " + stored.error().display()));
  }
  if (auto stored = providers_dao::set_current_provider(service.db(), "codex", provider.id); !stored) {
    if (auto back = settings::set_current_provider_codex(previous_setting); !back) {
      spdlog::error("数据库切换失败后恢复本地当前供应商失败: {}", back.error().display());
    }
    rollback_hot_switch(service, state);
    return fail(AppError::msg("更新当前供应商失败: " + stored.error().display()));
  }
  {
    std::lock_guard lock(service.slots().mutex);
    if (service.slots().server)
      service.slots().server->set_active_target("codex", provider.id, provider.name);
  }
  return changed;
}

AppResult<bool> switch_provider_hot_locked(ProxyService& service, std::string_view kind,
                                           std::string_view provider_id, bool forget_model_choice) {
  auto guard = service.lock_switch("codex");
  if (service.exiting()) {
    return fail(AppError::msg("应用正在退出，拒绝热切换（避免覆盖刚恢复的 Live 配置）"));
  }
  return switch_provider_hot(service, kind, provider_id, forget_model_choice);
}

AppResult<bool> switch_provider_for_failover(ProxyService& service, std::string_view kind,
                                             std::string_view provider_id) {
  auto switched = switch_provider_hot_locked(service, kind, provider_id, false);
  if (switched && *switched) {
    json::object payload;
    payload["appType"] = json::string(kind);
    payload["providerId"] = json::string(provider_id);
    payload["source"] = "failover";
    emit_event("provider-switched", json::value(std::move(payload)));
  }
  return switched;
}

// ---- Managed entries -------------------------------------------------------------------------

AppResult<void> update_live_search_mcp_entry(ProxyService& service, bool enable) {
  auto guard = lock_codex_switch(service);
  if (!guard) return {};
  auto status = get_takeover_status(service);
  if (!status || !status->codex) return {};
  if (!is_server_running(service)) return {};
  auto snapshot = read_codex_config_toml();
  if (!snapshot)
    return fail(AppError::msg("Failed to read the live Codex config: " + snapshot.error().display()));
  auto text = live::string_member(*snapshot, "config");
  if (!text) return {};
  std::string updated;
  if (!enable) {
    auto removed = codex_config::remove_search_mcp(*text);
    if (!removed)
      return fail(AppError::msg("Failed to remove the search MCP entry: " + removed.error().display()));
    updated = std::move(*removed);
  } else {
    auto provider = get_current_provider(service);
    if (!provider) return fail(std::move(provider.error()));
    if (*provider && codex_live::is_official_provider(**provider)) return {};
    auto address = build_takeover_base_url(service);
    if (!address) return fail(std::move(address.error()));
    auto credential = get_route_credential(service);
    if (!credential) return fail(std::move(credential.error()));
    auto registered = codex_config::register_search_mcp(*text, join_takeover_url(*address, *credential));
    if (!registered) {
      return fail(AppError::msg("Failed to register the search MCP entry: " + registered.error().display()));
    }
    updated = std::move(*registered);
  }
  if (updated == *text) return {};
  snapshot->as_object()["config"] = json::string(updated);
  return write_live_snapshot(*snapshot, false);
}

namespace {

AppResult<void> undo_privacy_edit_locked(ProxyService& service, const PrivacySwitchEdit& edit) {
  AppResult<void> outcome;
  if (edit.backup) {
    auto row = proxy_dao::get_live_backup(service.db(), "codex");
    if (!row) {
      outcome = fail(AppError::msg("读取 codex 备份失败: " + row.error().display()));
    } else if (*row && (*row)->original_config == edit.backup->written) {
      if (auto saved = proxy_dao::save_live_backup(service.db(), "codex", edit.backup->before); !saved)
        outcome = fail(AppError::msg("更新 codex 备份失败: " + saved.error().display()));
    }
  }
  if (edit.live) {
    auto put_back = codex_config_write::put_back_config(codex_config::get_codex_config_dir(), *edit.live);
    if (!put_back && outcome) outcome = fail(std::move(put_back.error()));
  }
  return outcome;
}

}  // namespace

AppResult<PrivacySwitchEdit> set_codex_analytics_for_privacy(ProxyService& service, bool privacy_on) {
  auto guard = service.lock_switch("codex");
  PrivacySwitchEdit edit;
  auto live_edit = codex_config_write::set_analytics_enabled(privacy_on);
  if (!live_edit) return fail(std::move(live_edit.error()));
  edit.live = std::move(*live_edit);
  // The backup is Codex's own configuration as the end of the takeover gives it back: it follows
  // the switch too, or that end (or the next start's recovery) brings the old switch back.
  auto backup_edit = [&]() -> AppResult<void> {
    auto row = proxy_dao::get_live_backup(service.db(), "codex");
    if (!row) return fail(AppError::msg("读取 codex 备份失败: " + row.error().display()));
    if (!*row) return {};
    boost::system::error_code ec;
    auto snapshot = json_read::parse((*row)->original_config, ec);
    if (ec) return fail(AppError::msg("解析 codex 备份失败: " + ec.message()));
    auto text = live::string_member(snapshot, "config");
    if (!text || !snapshot.is_object()) return {};
    auto edited = codex_config_write::analytics_text_for_privacy(*text, privacy_on);
    if (!edited) return fail(std::move(edited.error()));
    if (*edited == *text) return {};
    snapshot.as_object()["config"] = json::string(*edited);
    PrivacySwitchEdit::Backup backup{(*row)->original_config, json_text::compact(snapshot)};
    if (auto saved = proxy_dao::save_live_backup(service.db(), "codex", backup.written); !saved)
      return fail(AppError::msg("更新 codex 备份失败: " + saved.error().display()));
    edit.backup = std::move(backup);
    return {};
  }();
  if (!backup_edit) {
    if (auto back = undo_privacy_edit_locked(service, edit); !back) {
      spdlog::warn("隐私模式：还原 Codex config.toml 的埋点开关失败: {}", back.error().display());
    }
    return fail(std::move(backup_edit.error()));
  }
  return edit;
}

AppResult<void> undo_codex_analytics_for_privacy(ProxyService& service, const PrivacySwitchEdit& edit) {
  auto guard = service.lock_switch("codex");
  return undo_privacy_edit_locked(service, edit);
}

// ---- Start-up and exit ---------------------------------------------------------------------

namespace {

/// Whether a Live backup is stored; a failed read is logged after `failure_prefix` and counts as none.
bool has_live_backup(ProxyService& service, std::string_view failure_prefix) {
  auto counted = proxy_dao::count_live_backups(service.db());
  if (!counted) {
    spdlog::error("{}{}", failure_prefix, counted.error().display());
    return false;
  }
  return *counted;
}

/// The start-up's first phase, under the switch lock: what an abnormal end left is put back.
/// Returns whether the backup went missing (Codex's file was still taken over without one).
bool restore_what_an_abnormal_end_left(ProxyService& service) {
  const bool has_backup = has_live_backup(service, "检查 Live 备份失败: ");
  const bool taken_over = is_live_taken_over();
  if (!has_backup && !taken_over) return false;
  spdlog::warn("检测到上次异常退出（存在接管残留），正在恢复 Live 配置...");
  finish_cut_switch(service);
  auto restored = restore_live_config(service);
  if (restored) {
    if (auto deleted = proxy_dao::delete_all_live_backups(service.db()); !deleted) {
      restored = fail(AppError::msg("删除备份失败: " + deleted.error().display()));
    }
  }
  if (restored) {
    spdlog::info("已从异常退出中恢复 Live 配置");
    spdlog::info("Live 配置已恢复");
  } else {
    spdlog::error("恢复 Live 配置失败: {}", restored.error().display());
  }
  // Codex's file still in its takeover form without a backup: the backup that should have come
  // with it is gone (a quit restores the file and removes the backup together).
  return !has_backup && taken_over;
}

void leave_recovery_to_next_start() {
  spdlog::info(
      "The exit has begun: the start-up recovery is left to the next start (the takeover flag stays)");
}

/// The exit's restore and stop; the caller holds the switch lock.
void restore_and_stop_for_exit(ProxyService& service) {
  if (has_live_backup(service, "退出时检查 Live 备份失败: ") || is_live_taken_over()) {
    spdlog::info("检测到接管残留，开始恢复 Live 配置（保留代理状态）...");
    auto step = [&]() -> AppResult<void> {
      if (auto restored = restore_live_config(service); !restored) return restored;
      // The health rows are cleared below: the requests the stop lets finish write none.
      switch_health_rows(service, true);
      if (auto stopped = stop_proxy_server(service, InFlight::Cut); !stopped) {
        spdlog::warn("停止代理服务器失败（Live 配置已恢复）: {}", stopped.error().display());
      }
      if (auto deleted = proxy_dao::delete_all_live_backups(service.db()); !deleted) {
        return fail(AppError::msg("删除备份失败: " + deleted.error().display()));
      }
      if (auto cleared = run_statement(service.db(), "DELETE FROM provider_health", std::nullopt); !cleared) {
        return fail(AppError::msg("重置健康状态失败: " + cleared.error().display()));
      }
      spdlog::debug("Cleared all provider health records");
      return {};
    }();
    if (step) {
      spdlog::info("代理已停止，Live 配置已恢复（保留代理状态，下次启动将自动恢复）");
      spdlog::info("已恢复 Live 配置（代理状态已保留，下次启动将自动恢复）");
    } else {
      // The backup stays: the next start restores from it.
      spdlog::error("退出时恢复 Live 配置失败: {}", step.error().display());
    }
    return;
  }
  if (is_server_running(service)) {
    spdlog::info("检测到代理服务器正在运行，开始停止...");
    if (auto stopped = stop_proxy_server(service, InFlight::Cut); !stopped) {
      spdlog::error("退出时停止代理失败: {}", stopped.error().display());
    } else {
      spdlog::info("代理服务器清理完成");
    }
  }
}

}  // namespace

void recover_after_abnormal_exit(ProxyService& service) {
  // Each phase takes the switch lock the exit's clean-up takes: a phase already running when
  // the exit begins ends before the clean-up reads Codex's state, and none begins after it. The
  // second reads the takeover flag under the lock: a switch the user made in between stands.
  bool backup_lost = false;
  {
    auto guard = lock_codex_switch(service);
    if (!guard) return leave_recovery_to_next_start();
    backup_lost = restore_what_an_abnormal_end_left(service);
  }
  switch (take_over_again_at_start(service, backup_lost)) {
    case TakenAgain::TakenOver:
      spdlog::info("✓ 已恢复 codex 的代理接管状态");
      return;
    case TakenAgain::RefusedAtExit:
      // A takeover the exit refused is no failure of the user's choice: the flag stays, and the
      // next start takes Codex over again.
      return leave_recovery_to_next_start();
    case TakenAgain::NotWanted:
    case TakenAgain::Failed:
      return;
  }
}

void cleanup_before_exit(ProxyService& service) {
  service.set_exiting();
  std::future<void> draining;
  {
    // One order with the switches: a switch or recovery phase that holds the lock now ends before
    // Codex's state is read, and the exit flag refuses every one that asks for it later.
    auto guard = service.lock_switch("codex");
    // The requests that servers stopped before (the takeover turned off, also by a switch that
    // just ended) still handle are cut side by side with the running server's.
    draining = service.slots().draining.cut();
    restore_and_stop_for_exit(service);
  }
  draining.wait();
}

}  // namespace larkspan::providers::takeover
