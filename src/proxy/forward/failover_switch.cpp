/*
 * Makes the provider that a failover settled on the current one. spawn_switch_task posts the work
 * to the blocking pool, where switch_provider_task drops duplicates, checks that the proxy is
 * enabled and runs switch_under_lock, inside the switch lock if one is supplied. The outcome has
 * three forms: true for a real switch, false for nothing to switch, or an error. Only true leads
 * to the tray refresh and the "provider-switched" event.
 */
#include "proxy/forward/failover_switch.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>

#include "base/runtime/runtime.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/text.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::failover_switch {

namespace providers_dao = database::dao::providers;

namespace {

/// Removes the bookkeeping key when the task ends, whichever way.
struct KeyRelease {
  // Shared ownership keeps the mutex and the key set alive until the destructor has run.
  std::shared_ptr<FailoverBookkeeping> bookkeeping;
  std::string key;
  ~KeyRelease() {
    std::lock_guard lock(bookkeeping->mutex);
    bookkeeping->in_progress.erase(key);
  }
};

/// Without the proxy service's hot switch: database row and settings.
SwitchResult switch_in_store(database::Database& db, std::string_view provider_id) {
  // The database goes first: if it fails, the settings keep their old value.
  if (auto r = providers_dao::set_current_provider(db, "codex", provider_id); !r)
    return fail(std::move(r.error()));
  if (auto r = settings::set_current_provider_codex(std::string(provider_id)); !r)
    return fail(std::move(r.error()));
  return true;
}

SwitchResult switch_under_lock(database::Database& db, const SwitchServices& services,
                               const std::string& app_type, const std::string& provider_id) {
  // Asked inside the lock, just before any write, because shutdown may have begun while this task
  // was waiting.
  if (services.exiting && services.exiting())
    return fail(AppError::msg("应用正在退出，拒绝热切换（避免覆盖刚恢复的 Live 配置）"));
  if (text::ascii_lower(text::trim(app_type)) != "codex")
    return fail(AppError::msg("无效的应用类型: " + app_type));
  settings::CodexProviderLookup lookup;
  lookup.exists = [&db](const std::string& id) { return providers_dao::provider_exists(db, id, "codex"); };
  lookup.current = [&db]() { return providers_dao::get_current_provider_id(db, "codex"); };
  auto current = settings::resolve_current_provider_codex(lookup);
  if (!current) return fail(AppError::msg("读取当前供应商失败: " + current.error().display()));
  // Having no current provider counts as a difference and leads to a switch as well.
  if (!*current || **current != provider_id) {
    if (services.switch_provider_hot) return services.switch_provider_hot(app_type, provider_id);
    return switch_in_store(db, provider_id);
  }
  // The resolved provider already matches, so at most the local setting lags behind. Aligning it
  // still returns false, as no switch took place and nobody needs an event.
  if (settings::get_current_provider_codex() == provider_id) return false;
  const AppResult<void> aligned = settings::set_current_provider_codex(provider_id);
  if (auto text = align_provider_error_text(aligned)) return fail(AppError::msg(std::move(*text)));
  spdlog::info("[Failover] {} 本地当前供应商已对齐为 {}（Live 未改动）", app_type, provider_id);
  return false;
}

}  // namespace

std::optional<std::string> align_provider_error_text(const AppResult<void>& result) {
  if (result) return std::nullopt;
  return "对齐本地当前供应商失败: " + result.error().display();
}

// Returns true only after a real switch; skipped, unneeded and failed switches all give false.
bool switch_provider_task(const std::shared_ptr<database::Database>& db, const SwitchServices& services,
                          std::string app_type, std::string provider_id, std::string provider_name,
                          const std::shared_ptr<FailoverBookkeeping>& bookkeeping) {
  // The key joins application and target, for example "codex:p1", so a second task for p1 is
  // skipped while one for p2 may run beside it.
  std::string key = app_type + ":" + provider_id;
  {
    std::lock_guard lock(bookkeeping->mutex);
    if (bookkeeping->in_progress.contains(key)) {
      spdlog::debug("[Failover] 切换已在进行中，跳过: {} -> {}", app_type, provider_id);
      return false;
    }
    bookkeeping->in_progress.insert(key);
  }
  // Created after the block above has released the mutex, which its destructor locks again. From
  // here every return frees the key; the early return for a duplicate comes before it and so
  // leaves the running task's key in place.
  KeyRelease release{bookkeeping, std::move(key)};

  auto config = database::dao::proxy::get_app_proxy_config(*db, app_type);
  if (!config) {
    spdlog::warn("[FO-002] 无法读取 {} 配置: {}，跳过切换", app_type, config.error().display());
    return false;
  }
  if (!config->enabled) {
    spdlog::debug("[Failover] {} 未启用代理，跳过切换", app_type);
    return false;
  }
  spdlog::info("[FO-001] 切换: {} → {}", app_type, provider_name);
  if (!services.has_app_handle) return false;

  // Captures by reference, so with_switch_lock has to run it before returning and must not keep
  // it.
  const std::function<SwitchResult()> body = [&] {
    return switch_under_lock(*db, services, app_type, provider_id);
  };
  const SwitchResult result = services.with_switch_lock ? services.with_switch_lock(app_type, body) : body();
  if (!result || !*result) return false;

  if (services.request_tray_refresh) services.request_tray_refresh();
  boost::json::object payload;
  payload["appType"] = app_type;
  payload["providerId"] = provider_id;
  payload["source"] = "failover";
  emit_event("provider-switched", std::move(payload));
  return true;
}

void spawn_switch_task(std::shared_ptr<database::Database> db, SwitchServices services, std::string app_type,
                       std::string provider_id, std::string provider_name,
                       std::shared_ptr<FailoverBookkeeping> bookkeeping) {
  // Returns at once and drops the task's result. The closure owns all its arguments, since the
  // caller's may be gone when a pool thread picks it up.
  boost::asio::post(
      runtime::blocking_pool(),
      [db = std::move(db), services = std::move(services), app = std::move(app_type),
       id = std::move(provider_id), name = std::move(provider_name), bk = std::move(bookkeeping)]() mutable {
        switch_provider_task(db, services, std::move(app), std::move(id), std::move(name), bk);
      });
}

}  // namespace larkspan::proxy::failover_switch
