#include "remote/commands.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/url.hpp>

#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "commands/async_command.hpp"
#include "net/http_client/http_client.hpp"
#include "platform/opener.hpp"
#include "proxy/upstream/egress.hpp"
#include "remote/host.hpp"
#include "remote/method_filter.hpp"
#include "remote/qr.hpp"
#include "service_identity/origins.hpp"

namespace larkspan::remote {
namespace {

namespace asio = boost::asio;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;
using config::RemoteConfig;

constexpr std::string_view kCannotReachRelay = "无法连接转发服务，密钥未更换。";

// Named values only inside co_await expressions: g++ 12 may destroy temporaries there twice.
asio::awaitable<std::expected<RemoteConfig, std::string>> load() {
  auto op = runtime::on_blocking_pool([] { return config::load_remote_config(); });
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, std::string>> save(const RemoteConfig& config) {
  auto op = runtime::on_blocking_pool([config] { return config::save_remote_config(config); });
  co_return co_await std::move(op);
}

CommandResult failed(std::string text) { return std::unexpected(CommandFailure(std::move(text))); }

boost::json::object key_payload(const RemoteConfig& config, const std::string& token) {
  auto rendered = qr::render_svg(config.endpoint, token);
  boost::json::object payload;
  payload["key"] = token;
  payload["endpoint"] = config.endpoint;
  payload["pairingUrl"] = rendered.url;
  payload["qrSvg"] = rendered.svg ? boost::json::value(*rendered.svg) : nullptr;
  return payload;
}

asio::awaitable<CommandResult> remote_start(CommandArgs) {
  auto guard = co_await lock_commands();
  auto config = co_await load();
  if (!config) co_return failed(config.error());
  if (auto host = host_snapshot()) {
    if (host->key == config->key && host->endpoint == config->endpoint) {
      co_return boost::json::object{{"running", true}, {"roomId", host->room_id}};
    }
    shutdown_host();
  }
  auto started = co_await start_host(*config);
  if (!started) co_return failed(started.error());
  co_return boost::json::object{{"running", true}, {"roomId", *started}};
}

asio::awaitable<CommandResult> remote_stop(CommandArgs) {
  auto guard = co_await lock_commands();
  shutdown_host();
  co_return boost::json::object{{"running", false}};
}

asio::awaitable<CommandResult> remote_status(CommandArgs) {
  auto config = co_await load();
  if (!config) co_return failed(config.error());
  auto host = host_snapshot();
  auto state = config::pairing_secret(*config);
  const char* key_state = std::holds_alternative<config::Missing>(state)       ? "missing"
                          : std::holds_alternative<crypto::SecretBytes>(state) ? "ready"
                                                                               : "invalid";
  boost::json::object status;
  status["running"] = host.has_value();
  status["connected"] = host && host->status->connected.load();
  status["browsers"] = host ? host->status->client_count.load() : 0;
  boost::json::array clients;
  if (host) {
    for (auto& name : host->status->connected_clients()) clients.emplace_back(name);
  }
  status["clients"] = std::move(clients);
  auto last_error = host ? host->status->last_error() : std::nullopt;
  status["lastError"] = last_error ? boost::json::value(*last_error) : nullptr;
  status["endpoint"] = config->endpoint;
  status["autoStart"] = config->autoStart;
  status["keyState"] = key_state;
  status["roomId"] = host ? boost::json::value(host->room_id) : nullptr;
  status["policyDenied"] = method_filter::published_denied();
  co_return status;
}

asio::awaitable<CommandResult> remote_key(CommandArgs) {
  auto config = co_await load();
  if (!config) co_return failed(config.error());
  auto secret = require_key(*config);
  if (!secret) co_return failed(secret.error());
  std::string token = crypto::format_pairing_token(*secret);
  auto payload = key_payload(*config, token);
  larkspan::crypto::wipe(token);
  co_return payload;
}

asio::awaitable<CommandResult> remote_open_web(CommandArgs) {
  auto config = co_await load();
  if (!config) co_return failed(config.error());
  std::string token;
  auto state = config::pairing_secret(*config);
  if (auto* secret = std::get_if<crypto::SecretBytes>(&state)) token = crypto::format_pairing_token(*secret);
  std::string target = config::web_client_url(config->endpoint, token);
  if (token.empty()) {
    while (target.ends_with("/#")) target.resize(target.size() - 2);
  }
  auto open_op = runtime::on_blocking_pool([target] { return platform::open_with_default_handler(target); });
  auto opened = co_await std::move(open_op);
  if (!opened) co_return failed(open_web_error_text(config->endpoint, opened.error().display(), token));
  co_return nullptr;
}

asio::awaitable<std::expected<void, std::string>> restart_if(bool was_running, const RemoteConfig& config) {
  if (!was_running) co_return std::expected<void, std::string>{};
  auto started = co_await start_host(config);
  if (!started) co_return std::unexpected(started.error());
  co_return std::expected<void, std::string>{};
}

/// Deletes the old room at the relay: nothing, or the text the command fails with.
asio::awaitable<std::optional<std::string>> delete_old_room(const RemoteConfig& config,
                                                            const crypto::SecretBytes& secret) {
  const auto keys = crypto::derive_room_keys(secret);
  auto url = config::validate_relay_url(config.endpoint, keys.room_id);
  if (!url) co_return url.error();
  http_client::ClientOptions options;
  options.total_timeout = std::chrono::seconds(10);
  auto applied =
      proxy::upstream::apply_to_client_options(std::move(options), net::egress::EgressRoute::Relay);
  if (!applied) co_return applied.error().display();
  auto client = http_client::Client::build(std::move(*applied));
  if (!client) co_return std::string(kCannotReachRelay);
  http_client::Request request;
  request.method = "DELETE";
  request.url = *url;
  const crypto::SecretText bearer(fmt::format("Bearer {}", keys.relay_authenticator.view()));
  request.headers.append("Authorization", std::string(bearer.view()));
  request.wipe_headers = true;
  auto response = co_await client->send(std::move(request));
  if (!response) {
    spdlog::warn("[remote] 删除旧房间失败：{}", response.error().message);
    co_return std::string(kCannotReachRelay);
  }
  const unsigned status = response->status();
  if ((status < 200 || status > 299) && status != 404) {
    spdlog::warn("[remote] 中继拒绝删除旧房间：HTTP {}", status);
    co_return fmt::format("转发服务未能删除原房间。\n状态码：HTTP {}\n访问密钥尚未更换。", status);
  }
  co_return std::nullopt;
}

asio::awaitable<CommandResult> remote_rotate_key(CommandArgs) {
  auto guard = co_await lock_commands();
  auto config = co_await load();
  if (!config) co_return failed(config.error());
  auto state = config::pairing_secret(*config);
  bool was_running = false;
  if (auto* old_secret = std::get_if<crypto::SecretBytes>(&state)) {
    was_running = shutdown_host();
    if (auto refused = co_await delete_old_room(*config, *old_secret)) {
      if (was_running) {
        if (auto restarted = co_await start_host(*config); !restarted) {
          spdlog::warn("[remote] 旧房间删除失败后未能恢复主机：{}", restarted.error());
        }
      }
      co_return failed(*refused);
    }
  }
  auto fresh = crypto::new_pairing_secret();
  if (!fresh) co_return failed(fresh.error().display());
  std::string token = crypto::format_pairing_token(*fresh);
  config->key = token;
  if (auto saved = co_await save(*config); !saved) co_return failed(saved.error());
  if (!std::holds_alternative<crypto::SecretBytes>(state)) was_running = shutdown_host();
  if (auto restarted = co_await restart_if(was_running, *config); !restarted)
    co_return failed(restarted.error());
  auto payload = key_payload(*config, token);
  payload["running"] = was_running;
  larkspan::crypto::wipe(token);
  larkspan::crypto::wipe(config->key);
  co_return payload;
}

asio::awaitable<CommandResult> remote_endpoint_set(CommandArgs args) {
  auto guard = co_await lock_commands();
  auto given = args.text("endpoint");
  if (!given) co_return failed(given.error().display());
  const std::string endpoint(text::trim(*given));
  auto parsed = url_read::uri(endpoint);
  if (!parsed || !url_port::in_range(*parsed)) co_return failed(std::string(config::kInvalidUrlText));
  const std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme != "https" && scheme != "wss") {
    if (scheme != "http" && scheme != "ws") co_return failed(std::string(config::kSchemeText));
    if (!service_identity::origins::is_local_host(*parsed)) {
      co_return failed("http/ws 中继地址仅限本机或局域网调试，其他地址请使用 https/wss。");
    }
  }
  auto config = co_await load();
  if (!config) co_return failed(config.error());
  config->endpoint = endpoint;
  if (auto saved = co_await save(*config); !saved) co_return failed(saved.error());
  const bool was_running = shutdown_host();
  if (auto restarted = co_await restart_if(was_running, *config); !restarted)
    co_return failed(restarted.error());
  co_return boost::json::object{{"endpoint", endpoint}, {"running", was_running}};
}

asio::awaitable<CommandResult> remote_auto_start_set(CommandArgs args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) co_return failed(enabled.error().display());
  auto config = co_await load();
  if (!config) co_return failed(config.error());
  config->autoStart = *enabled;
  if (auto saved = co_await save(*config); !saved) co_return failed(saved.error());
  co_return *enabled;
}

}  // namespace

std::string open_web_error_text(std::string_view endpoint, std::string_view error, std::string_view token) {
  std::string origin = "中继网页";
  if (auto parsed = url_read::uri(text::trim(endpoint));
      parsed && parsed->has_authority() && !parsed->host().empty()) {
    origin = fmt::format("{}://{}", text::ascii_lower(parsed->scheme()), std::string(parsed->encoded_host()));
    const auto scheme = text::ascii_lower(parsed->scheme());
    const auto port = url_port::written(*parsed);
    const std::uint16_t scheme_port = scheme == "https" || scheme == "wss" ? 443
                                      : scheme == "http" || scheme == "ws" ? 80
                                                                           : 0;
    const bool default_port = port && (!*port || **port == scheme_port);
    if (!default_port) origin += ":" + std::string(parsed->port());
  }
  std::string detail(error);
  if (!token.empty()) {
    const std::string with_hash = "#" + std::string(token);
    for (auto at = detail.find(with_hash); at != std::string::npos; at = detail.find(with_hash))
      detail.erase(at, with_hash.size());
    for (auto at = detail.find(token); at != std::string::npos; at = detail.find(token, at + 3)) {
      detail.replace(at, token.size(), "…");
    }
  }
  return fmt::format("打开 {} 失败。\n{}", origin, detail);
}

AppResult<void> register_commands(commands::CommandTable& table) {
  for (auto result :
       {commands::register_async_awaitable(table, "remote_start", &remote_start),
        commands::register_async_awaitable(table, "remote_stop", &remote_stop),
        commands::register_async_awaitable(table, "remote_status", &remote_status),
        commands::register_async_awaitable(table, "remote_key", &remote_key),
        commands::register_async_awaitable(table, "remote_open_web", &remote_open_web),
        commands::register_async_awaitable(table, "remote_rotate_key", &remote_rotate_key),
        commands::register_async_awaitable(table, "remote_endpoint_set", &remote_endpoint_set),
        commands::register_async_awaitable(table, "remote_auto_start_set", &remote_auto_start_set)}) {
    if (!result) return result;
  }
  return {};
}

}  // namespace larkspan::remote
