#include "providers/catalog/provider_service.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/live/live_provider.hpp"
#include "codex/live/model_catalog.hpp"
#include "codex/live/takeover_config.hpp"
#include "codex/mcp_codex/mcp_codex.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "providers/live/live.hpp"
#include "providers/takeover/sharing_stop_hook.hpp"
#include "providers/takeover/write_record.hpp"
#include "settings/accessors.hpp"

namespace larkspan::providers::catalog {

namespace json = boost::json;
namespace providers_dao = database::dao::providers;
namespace proxy_dao = database::dao::proxy;

AppResult<void> validate_codex_provider_settings(const app_config::Provider& provider) {
  const auto* settings = provider.settings_config.if_object();
  if (!settings) {
    return fail(error::localized("provider.codex.settings.not_object", "Codex 配置必须是 JSON 对象",
                                 "Codex configuration must be a JSON object"));
  }
  if (const auto* config = settings->if_contains("config")) {
    if (config->is_string()) {
      if (auto valid = codex_config::validate_config_toml(
              std::string_view(config->as_string().data(), config->as_string().size()));
          !valid) {
        return valid;
      }
    } else if (!config->is_null()) {
      return fail(error::localized("provider.codex.config.invalid_type", "Codex config 字段必须是字符串",
                                   "Codex config field must be a string"));
    }
  }
  if (provider.meta) {
    if (provider.meta->cost_multiplier) {
      if (auto ok = proxy_dao::validate_cost_multiplier(*provider.meta->cost_multiplier); !ok)
        return fail(ok.error());
    }
    if (provider.meta->pricing_model_source) {
      if (auto ok = proxy_dao::validate_pricing_mode(*provider.meta->pricing_model_source); !ok) {
        return fail(ok.error());
      }
    }
    if (provider.meta->usage_script && provider.meta->usage_script->auto_query_interval &&
        *provider.meta->usage_script->auto_query_interval > 1440) {
      const auto interval = std::to_string(*provider.meta->usage_script->auto_query_interval);
      return fail(error::localized(
          "usage_script.interval_too_large",
          "自动查询间隔最多 1440 分钟。\n即 24 小时。\n当前值：" + interval,
          "Auto query interval cannot exceed 1440 minutes (24 hours), current: " + interval));
    }
  }
  return {};
}

std::string normalize_base_url(std::string_view text) {
  std::string out(text::trim(text));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

void dedupe_usage_script_credentials(app_config::Provider& provider) {
  if (!provider.meta || !provider.meta->usage_script) return;
  auto& script = *provider.meta->usage_script;
  if (script.template_type == "token_plan") return;
  std::optional<std::string> key;
  if (const auto* s = provider.settings_config.if_object()) {
    if (const auto* auth = s->if_contains("auth"); auth && auth->is_object()) {
      key = codex_config::get_openai_api_key(*auth);
    }
  }
  const auto text = live::string_member(provider.settings_config, "config").value_or("");
  if (!key) key = codex_config::get_provider_bearer_token(text);
  const auto base = codex_config::get_model_provider_base_url(text);
  if (script.api_key) {
    const auto mine = std::string(text::trim(*script.api_key));
    if (mine.empty() || (key && mine == text::trim(*key))) script.api_key.reset();
  }
  if (script.base_url) {
    const auto mine = normalize_base_url(*script.base_url);
    if (mine.empty() || (base && mine == normalize_base_url(*base))) script.base_url.reset();
  }
}

void normalize_provider_settings(app_config::Provider& provider) {
  provider.settings_config = codex_live::sanitize_provider_settings(
      provider.settings_config,
      provider.category ? std::optional<std::string_view>(*provider.category) : std::nullopt);
}

namespace {

AppResult<void> prepare_for_storage(takeover::ProxyService& service, app_config::Provider& provider) {
  if (auto valid = validate_codex_provider_settings(provider); !valid) return valid;
  if (auto normal = live::normalize_common_config_before_save(service.db(), provider); !normal) return normal;
  dedupe_usage_script_credentials(provider);
  normalize_provider_settings(provider);
  return validate_codex_provider_settings(provider);
}

}  // namespace

bool live_taken_over(takeover::ProxyService& service) {
  auto backup = proxy_dao::live_backup_exists(service.db(), "codex");
  if (backup && *backup) return true;
  return takeover::is_live_taken_over();
}

AppResult<std::optional<std::string>> live_backup_text(takeover::ProxyService& service) {
  return proxy_dao::get_live_backup_snapshot(service.db(), "codex");
}

void put_back_live_backup(takeover::ProxyService& service, const std::optional<std::string>& before) {
  auto back = before ? proxy_dao::save_live_backup(service.db(), "codex", *before)
                     : proxy_dao::delete_live_backup(service.db(), "codex");
  if (!back) spdlog::error("写入 Codex 配置失败后恢复 Live 备份失败: {}", back.error().display());
}

namespace {

/// The stored record of the provider before a save changes it (none: a new provider).
AppResult<std::optional<app_config::Provider>> record_before(takeover::ProxyService& service,
                                                             std::string_view id) {
  return providers_dao::get_provider_by_id(service.db(), id, "codex");
}

/// A save whose write of Codex's files failed puts the stored record back as it was: Codex
/// still uses the old connection, and the provider list must say so too.
void put_back_record(takeover::ProxyService& service, std::string_view id,
                     const std::optional<app_config::Provider>& before) {
  auto back = before ? providers_dao::save_provider(service.db(), "codex", *before)
                     : providers_dao::delete_provider(service.db(), "codex", id);
  if (!back) spdlog::error("写入 Codex 配置失败后恢复供应商记录失败: {}", back.error().display());
}

/// While taken over: the backup rebuilt for the changed provider and, while the proxy runs,
/// its takeover form written into Codex's files. A failure leaves the backup as it was. The
/// caller holds the switch lock from its test of the takeover on, so that neither the end of the
/// takeover nor the exit's restore comes between that test and these writes.
AppResult<void> update_taken_over(takeover::ProxyService& service, const app_config::Provider& provider) {
  // The mark of the step under way holds the backup as it stands, copied by the database: a
  // failed write puts that back, and no copy of the text (megabytes near the size limit) is held
  // through the rebuild. Without such a mark the text is read here.
  auto marked = proxy_dao::codex_switch_start_is_backup(service.db());
  if (!marked) return fail(AppError::msg("更新 Live 备份失败: " + marked.error().display()));
  std::optional<std::string> backup_before;
  if (!*marked) {
    auto row = live_backup_text(service);
    if (!row) return fail(AppError::msg("更新 Live 备份失败: " + row.error().display()));
    backup_before = std::move(*row);
  }
  if (auto rebuilt = takeover::build_live_backup(service, "codex", provider); !rebuilt) {
    return fail(AppError::msg("更新 Live 备份失败: " + rebuilt.error().display()));
  }
  if (takeover::is_live_taken_over() && takeover::is_server_running(service)) {
    if (auto written = takeover::build_effective_codex_config(service, provider, true); !written) {
      if (!*marked) {
        put_back_live_backup(service, backup_before);
      } else if (auto back = proxy_dao::put_back_codex_backup_from_switch_start(service.db()); !back) {
        spdlog::error("写入 Codex 配置失败后恢复 Live 备份失败: {}", back.error().display());
      }
      return fail(AppError::msg("同步 Codex Live 配置失败: " + written.error().display()));
    }
  }
  return {};
}

}  // namespace

AppResult<bool> add_provider(takeover::ProxyService& service, app_config::Provider provider) {
  auto held = takeover::lock_codex_switch(service);
  if (!held) return fail(takeover::switch_refused_at_exit());
  return add_provider_locked(service, *held, std::move(provider));
}

AppResult<bool> add_provider_locked(takeover::ProxyService& service, const takeover::SwitchGuard&,
                                    app_config::Provider provider) {
  if (auto ready = prepare_for_storage(service, provider); !ready) return fail(ready.error());
  auto stored_before = record_before(service, provider.id);
  if (!stored_before) return fail(stored_before.error());
  if (auto saved = providers_dao::save_provider(service.db(), "codex", provider); !saved)
    return fail(saved.error());
  auto current = providers_dao::get_current_provider_id(service.db(), "codex");
  if (!current) {
    put_back_record(service, provider.id, *stored_before);
    return fail(current.error());
  }
  if (*current) return true;
  // The first provider becomes current; deleting the record again takes that back too.
  if (auto made = providers_dao::set_current_provider(service.db(), "codex", provider.id); !made) {
    put_back_record(service, provider.id, *stored_before);
    return fail(made.error());
  }
  if (auto written = live::write_provider_to_live(service.db(), provider); !written) {
    put_back_record(service, provider.id, *stored_before);
    return fail(written.error());
  }
  return true;
}

AppResult<bool> update_provider(takeover::ProxyService& service, std::optional<std::string> original_id,
                                app_config::Provider provider) {
  auto held = takeover::lock_codex_switch(service);
  if (!held) return fail(takeover::switch_refused_at_exit());
  return update_provider_locked(service, *held, std::move(original_id), std::move(provider));
}

AppResult<bool> update_provider_locked(takeover::ProxyService& service, const takeover::SwitchGuard&,
                                       std::optional<std::string> original_id,
                                       app_config::Provider provider) {
  if (auto ready = prepare_for_storage(service, provider); !ready) return fail(ready.error());
  if (original_id && *original_id != provider.id)
    return fail(AppError::msg("Provider key cannot be changed"));
  // A sharing host of the current provider stops when the update changes its connection.
  if (auto before = live::resolve_current_provider_id(service.db());
      before && *before && **before == provider.id) {
    if (auto stopped = takeover::stop_sharing_on_connection_change(provider); !stopped)
      return fail(stopped.error());
  }
  auto stored_before = record_before(service, provider.id);
  if (!stored_before) return fail(stored_before.error());
  // The stored connection, the takeover's backup and Codex's file change as one step.
  const takeover::SwitchUnderWay under_way(service.db());
  if (auto saved = providers_dao::save_provider(service.db(), "codex", provider); !saved)
    return fail(saved.error());
  auto current = live::resolve_current_provider_id(service.db());
  if (!current) {
    put_back_record(service, provider.id, *stored_before);
    return fail(current.error());
  }
  if (!*current || **current != provider.id) return true;
  if (live_taken_over(service)) {
    if (auto updated = update_taken_over(service, provider); !updated) {
      put_back_record(service, provider.id, *stored_before);
      return fail(updated.error());
    }
    return true;
  }
  if (auto written = live::write_provider_to_live(service.db(), provider); !written) {
    put_back_record(service, provider.id, *stored_before);
    return fail(written.error());
  }
  if (auto projected = mcp_codex::write_mcp_servers(service.db()); !projected) {
    spdlog::warn("保存供应商后重投影 {} MCP 失败（将在下次同步时自愈）: {}", "codex",
                 projected.error().display());
  }
  return true;
}

AppResult<std::vector<std::string>> switch_provider(takeover::ProxyService& service, std::string_view id) {
  auto held = takeover::lock_codex_switch(service);
  if (!held) return fail(takeover::switch_refused_at_exit());
  return switch_provider_locked(service, *held, id);
}

AppResult<std::vector<std::string>> switch_provider_locked(takeover::ProxyService& service,
                                                           const takeover::SwitchGuard&,
                                                           std::string_view id) {
  auto all = providers_dao::get_all_providers(service.db(), "codex");
  if (!all) return fail(all.error());
  const auto* target = all->get(id);
  if (!target) return fail(AppError::msg("供应商 " + std::string(id) + " 不存在"));
  std::vector<std::string> warnings;
  if (live_taken_over(service)) {
    if (codex_live::is_refused_while_taken_over(*target)) {
      return fail(error::localized("switch.official_blocked_by_proxy",
                                   "代理接管模式下不能切换到官方供应商，使用代理访问官方 API "
                                   "可能导致账号被封禁。请先关闭代理接管，或选择第三方供应商。",
                                   "Cannot switch to official provider while proxy takeover is active. Using "
                                   "proxy with official APIs may "
                                   "cause account bans."));
    }
    spdlog::info("代理接管模式：热切换 codex 的目标供应商为 {}", id);
    if (auto switched = takeover::switch_provider_hot(service, "codex", id, true); !switched) {
      return fail(AppError::msg("热切换失败: " + switched.error().display()));
    }
    return warnings;
  }
  // A sharing host stops when the target is another connection, as in the hot switch.
  if (auto stopped = takeover::stop_sharing_on_connection_change(*target); !stopped)
    return fail(stopped.error());
  auto current = live::resolve_current_provider_id(service.db());
  if (!current) return fail(current.error());
  if (*current && **current != target->id) {
    if (auto live_settings = codex_live::read_live_settings()) {
      if (const auto* leaving = all->get(**current)) {
        auto copy = *leaving;
        live::sync_common_config(service.db(), copy, *live_settings, warnings);
        copy.settings_config = live::settings_from_live(service.db(), copy, *live_settings);
        if (auto saved = providers_dao::save_provider(service.db(), "codex", copy); !saved) {
          spdlog::warn("Backfill failed: {}", saved.error().display());
          warnings.push_back("backfill_failed:" + copy.id);
        }
      }
    }
  }
  // The settings' current provider first, then the database, then Codex's files; a failed
  // write of Codex's files puts the first two back.
  const auto previous_setting = settings::get_current_provider_codex();
  const auto previous_db = providers_dao::get_current_provider_id(service.db(), "codex");
  if (auto stored = settings::set_current_provider_codex(target->id); !stored) return fail(stored.error());
  if (auto stored = providers_dao::set_current_provider(service.db(), "codex", target->id); !stored) {
    (void)settings::set_current_provider_codex(previous_setting);
    return fail(stored.error());
  }
  if (auto written = live::write_provider_to_live(service.db(), *target); !written) {
    if (auto back = settings::set_current_provider_codex(previous_setting); !back) {
      spdlog::error("写入 Codex 配置失败后恢复本地当前供应商失败: {}", back.error().display());
    }
    if (previous_db && *previous_db) {
      if (auto back = providers_dao::set_current_provider(service.db(), "codex", **previous_db); !back) {
        spdlog::error("写入 Codex 配置失败后恢复当前供应商失败: {}", back.error().display());
      }
    }
    return fail(written.error());
  }
  if (auto projected = mcp_codex::write_mcp_servers(service.db()); !projected) {
    spdlog::warn("切换供应商后重投影 {} MCP 失败（将在下次同步时自愈）: {}", "codex",
                 projected.error().display());
  }
  return warnings;
}

AppResult<std::vector<std::string>> switch_to_updated_provider_locked(takeover::ProxyService& service,
                                                                      const takeover::SwitchGuard& held,
                                                                      std::string_view id) {
  // The state in which the update took its taken-over road: the provider current, Codex taken
  // over with its file in the takeover form (a backup without that form gets the provider
  // written into the file by the switch, which the update does not do).
  auto current = live::resolve_current_provider_id(service.db());
  if (!current) return fail(current.error());
  auto target = providers_dao::get_provider_by_id(service.db(), id, "codex");
  if (!target) return fail(target.error());
  const bool built = *current && **current == id && *target && takeover::is_live_taken_over() &&
                     !codex_live::is_refused_while_taken_over(**target);
  if (!built) return switch_provider_locked(service, held, id);
  const auto previous_setting = settings::get_current_provider_codex();
  if (auto stored = settings::set_current_provider_codex(std::string(id)); !stored)
    return fail(AppError::msg("热切换失败: 更新本地当前供应商失败: " + stored.error().display()));
  if (auto stored = providers_dao::set_current_provider(service.db(), "codex", id); !stored) {
    if (auto back = settings::set_current_provider_codex(previous_setting); !back)
      spdlog::error("数据库切换失败后恢复本地当前供应商失败: {}", back.error().display());
    return fail(AppError::msg("热切换失败: 更新当前供应商失败: " + stored.error().display()));
  }
  takeover::sync_server_current_provider(service);
  return std::vector<std::string>();
}

}  // namespace larkspan::providers::catalog
