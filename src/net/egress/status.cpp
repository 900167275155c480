#include "net/egress/status.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <mutex>

#include "base/runtime/runtime.hpp"
#include "base/support/clock_text.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/guarded.hpp"
#include "base/support/text.hpp"
#include "net/egress/line_words.hpp"
#include "net/egress/proxy_address.hpp"
#include "net/egress/shim.hpp"
#include "net/http_client/http_client.hpp"
#include "settings/store.hpp"

namespace larkspan::net::egress {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kWhoamiLimit = 4096;

/// The last egress check and the last tunnel outcome, each behind its own lock.
Guarded<EgressCheckResult>& check_record() {
  return process_wide<struct EgressCheckTag, EgressCheckResult>();
}
Guarded<TunnelOutcome>& tunnel_record() { return process_wide<struct TunnelOutcomeTag, TunnelOutcome>(); }

using WakeChannel = asio::experimental::channel<void(boost::system::error_code)>;

/// The refresh task's wake-up channel while the task runs. The task owns it (so it
/// goes with the runtime that runs the task); callers reach it through this slot.
Guarded<std::weak_ptr<WakeChannel>>& wake_slot() {
  return process_wide<struct WakeChannelTag, std::weak_ptr<WakeChannel>>();
}

std::string rfc3339(Clock::time_point t) { return clock_text::utc_seconds_z(t); }

std::optional<std::string> canonical_ip(std::string_view text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text::trim(text)), ec);
  if (ec) return std::nullopt;
  return address.to_string();
}

struct WhoamiWire {
  std::string ip;
  static constexpr auto schema() {
    using namespace record;
    return define("WhoamiWire", field("ip", &WhoamiWire::ip));
  }
};

// The result of one request to the service's whoami: the address, or an error code.
asio::awaitable<std::expected<std::string, std::string>> ask_whoami() {
  auto connection = current_managed_connection();
  if (!connection) co_return std::unexpected(std::string("not_connected"));
  std::string base = connection->service_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) co_return std::unexpected(std::string("not_connected"));
  const std::string url = base + "/desktop/v1/egress/whoami";
  auto shim = net::egress::ensure_started();
  if (!shim) co_return std::unexpected(std::string("shim"));
  const bool service_origin = connection->is_service_url && connection->is_service_url(url);
  if (!url.starts_with("https://") && !service_origin) co_return std::unexpected(std::string("shim"));
  http_client::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(20);
  options.proxy_mode = http_client::ProxyMode::Explicit;
  options.proxy_url = shim->proxy_url();
  auto client = http_client::Client::build(std::move(options));
  if (!client) co_return std::unexpected(std::string("shim"));
  http_client::Request request;
  request.url = url;
  request.headers.append("accept", "application/json");
  request.headers.append("cache-control", "no-store");
  request.headers.append("authorization", "Bearer " + connection->credential);
  if (connection->sign) {
    for (auto& [name, value] : connection->sign("GET", url, "")) request.headers.set(name, value);
  }
  auto response = co_await client->send(std::move(request));
  if (!response) {
    co_return std::unexpected(
        failure_code(response.error().is_timeout(), response.error().is_connect(), response.error().message));
  }
  std::string body;
  bool too_long = false;
  for (;;) {
    auto piece = co_await response->next();
    if (!piece) {
      if (response->status() == 200) {
        co_return std::unexpected(
            failure_code(piece.error().is_timeout(), piece.error().is_connect(), piece.error().message));
      }
      break;
    }
    if (!*piece) break;
    if (body.size() + (*piece)->size() > kWhoamiLimit) {
      too_long = true;
      response->cancel();
      break;
    }
    body += **piece;
  }
  if (response->status() != 200) {
    if (connection->observe_reply) connection->observe_reply(response->status(), body);
    co_return std::unexpected(std::string("rejected"));
  }
  if (too_long) co_return std::unexpected(std::string("failed"));
  auto wire = record::from_text<WhoamiWire>(body);
  if (!wire) co_return std::unexpected(std::string("failed"));
  auto ip = canonical_ip(wire->ip);
  if (!ip) co_return std::unexpected(std::string("failed"));
  co_return *ip;
}

}  // namespace

std::string failure_code(bool timed_out, bool connect_failed, std::string_view text_in) {
  const std::string lower = text::ascii_lower(text_in);
  if (timed_out) return "timeout";
  if (lower.find("407") != std::string::npos) return "auth";
  if (lower.find("tls") != std::string::npos || lower.find("certificate") != std::string::npos) return "tls";
  if (connect_failed || lower.find("tunnel") != std::string::npos) return "unreachable";
  return "failed";
}

EgressCheckResult last_check_result() { return check_record().get(); }

void store_check_result(EgressCheckResult result) {
  check_record().set(std::move(result));
  emit_status();
}

void record_tunnel_outcome(std::optional<std::string> code) {
  const bool changed = tunnel_record().update([&code](TunnelOutcome& tunnel) {
    const bool differs = tunnel.code != code;
    tunnel.code = std::move(code);
    tunnel.at = Clock::now();
    return differs;
  });
  if (changed) emit_status();
}

OfficialEgressStatus official_egress_status() {
  OfficialEgressStatus status;
  EgressCheckResult check = last_check_result();
  const TunnelOutcome tunnel = tunnel_record().get();
  status.via_user_proxy = net::egress::via_user_proxy(settings::get_app_settings().egress_proxy);
  auto binding = current_binding();
  if (!binding) return status;
  status.mode = binding->mode;
  status.display = binding->display;
  status.server_exit_ip = binding->server_exit_ip;
  if (binding->mode == EgressMode::Device) {
    status.device_exit_ip = check.device_exit_ip;
    status.error = check.error;
    if (check.checked_at) status.checked_at = rfc3339(*check.checked_at);
    if (binding->server_exit_ip && check.device_exit_ip)
      status.matches = *binding->server_exit_ip == *check.device_exit_ip;
  } else {
    status.error = tunnel.code;
    if (tunnel.at) status.checked_at = rfc3339(*tunnel.at);
  }
  return status;
}

void emit_status() { emit_event("official-egress-status", record::to_value(official_egress_status())); }

asio::awaitable<OfficialEgressStatus> check_binding() {
  auto binding = current_binding();
  if (!binding || binding->mode == EgressMode::Console) {
    store_check_result({});
    co_return official_egress_status();
  }
  auto seen = co_await ask_whoami();
  if (seen) {
    store_check_result(EgressCheckResult{*seen, std::nullopt, Clock::now()});
  } else {
    spdlog::warn("[EgressBinding] 指定出口探测失败: {}", seen.error());
    EgressCheckResult previous = last_check_result();
    store_check_result(EgressCheckResult{previous.device_exit_ip, seen.error(), Clock::now()});
  }
  co_return official_egress_status();
}

void request_refresh() {
  auto channel = wake_slot().get().lock();
  if (!channel) return;
  // The channel is used on its strand only.
  asio::post(channel->get_executor(), [channel] { channel->try_send(boost::system::error_code{}); });
}

asio::awaitable<void> refresh_task() {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<WakeChannel>(executor, 1);
  wake_slot().set(channel);
  for (;;) {
    auto binding = current_binding();
    std::chrono::seconds wait(30);
    if (binding && binding->mode == EgressMode::Device) {
      co_await check_binding();
      wait = std::chrono::seconds(300);
    } else if (!last_check_result().empty()) {
      store_check_result({});
    }
    asio::steady_timer timer(executor, wait);
    co_await (channel->async_receive(kTuple) || timer.async_wait(kTuple));
  }
}

}  // namespace larkspan::net::egress
