#include "proxy/server/start_sequence.hpp"

#include <spdlog/spdlog.h>

#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "proxy/core/time_text.hpp"
#include "proxy/server/access_log_layer.hpp"
#include "proxy/server/database_store.hpp"

namespace larkspan::proxy::server {

namespace proxy_dao = database::dao::proxy;

namespace {

AppResult<void> save_listen_port(database::Database& db, std::uint16_t port) {
  auto lock = db.lock("lk_dev_lib::database::dao::proxy");
  auto stmt = lock->prepare("UPDATE proxy_config SET listen_port = ?1, updated_at = datetime('now')");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(static_cast<std::int64_t>(port)); !ok) return ok;
  if (auto ok = stmt->run(); !ok) return fail(ok.error());
  return {};
}

}  // namespace

AppResult<ProxyServerInfo> proxy_server_start(ServerSlots& slots, std::shared_ptr<database::Database> db,
                                              const StartInputs& inputs) {
  auto global = proxy_dao::get_global_proxy_config(*db);
  if (!global) return fail(AppError::msg("获取全局代理配置失败: " + global.error().display()));
  if (!global->proxy_enabled) {
    auto enabled = *global;
    enabled.proxy_enabled = true;
    if (auto ok = proxy_dao::update_global_proxy_config(*db, enabled); !ok) {
      return fail(AppError::msg("更新代理总开关失败: " + ok.error().display()));
    }
  }
  auto stored = proxy_dao::get_proxy_server_config(*db);
  if (!stored) return fail(AppError::msg("获取代理配置失败: " + stored.error().display()));

  std::lock_guard lock(slots.mutex);
  if (slots.server) {
    const auto status = slots.server->get_status();
    return ProxyServerInfo{status.address, status.port, core::rfc3339_utc_now()};
  }

  auto token = inputs.load_route_token();
  if (!token) return fail(std::move(token.error()));

  ProxyServerConfig config;
  config.listen_address = stored->listen_address;
  config.listen_port = stored->listen_port;
  config.max_retries = stored->max_retries;
  config.enable_logging = stored->enable_logging;
  config.streaming_first_byte_timeout = static_cast<std::uint32_t>(stored->streaming_first_byte_timeout);
  config.streaming_idle_timeout = static_cast<std::uint32_t>(stored->streaming_idle_timeout);
  config.non_streaming_timeout = static_cast<std::uint32_t>(stored->non_streaming_timeout);

  auto server = ProxyServer::create(config, database_settings_store(db), *token, inputs.routes());
  // Every request of the server, refused and unrouted ones included, leaves an access-log entry.
  install_access_log(*server->state(), db);
  if (inputs.prepare) inputs.prepare(server->state());
  auto bound = server->start();
  if (!bound) return fail(AppError::msg("启动代理服务器失败: " + bound.error().display()));

  if (config.listen_port == 0) {
    if (auto saved = save_listen_port(*db, bound->port); !saved) {
      (void)server->shutdown();
      return fail(AppError::msg("保存动态代理端口失败: " + saved.error().display()));
    }
  }

  slots.server = std::move(server);
  slots.route_token = *token;
  spdlog::info("代理服务器已启动: {}:{}", config.listen_address, bound->port);
  return ProxyServerInfo{config.listen_address, bound->port, core::rfc3339_utc_now()};
}

}  // namespace larkspan::proxy::server
