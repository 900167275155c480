#include "sharing/service_client.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "base/runtime/runtime.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "proxy/upstream/egress.hpp"
#include "sharing/build_settings.hpp"
#include "sharing/dns.hpp"

namespace larkspan::sharing {

namespace upstream = ::larkspan::proxy::upstream;

SharingResult<ServiceContext> http_client(const SharingConfig& connection) {
  auto client = build_http_client();
  if (!client) return std::unexpected(client.error());
  auto proxy = upstream::effective_proxy_url(upstream::EgressRoute::Relay);
  if (!proxy) return std::unexpected(error(proxy.error().display()));
  return ServiceContext{connection.origin, connection.owner_token, *proxy, connection.host_id,
                        std::move(*client)};
}

SharingResult<http_client::Client> share_host_client(
    const std::optional<std::vector<std::string>>& addresses) {
  http_client::ClientOptions options;
  options.proxy_mode = http_client::ProxyMode::None;
  if (addresses && !addresses->empty()) {
    auto origin = url_read::absolute_uri(build_settings()->default_origin);
    if (origin) {
      const auto port = url_port::written_or(*origin, origin->scheme() == "http" ? 80 : 443);
      if (port)
        options.resolve.emplace_back(fmt::format("{}:{}", origin->encoded_host_address(), *port), *addresses);
    }
  }
  auto client = http_client::Client::build(std::move(options));
  if (!client) return std::unexpected(error("Sharing HTTP client could not start"));
  return std::move(*client);
}

}  // namespace larkspan::sharing

namespace larkspan::sharing {
namespace {

namespace asio = boost::asio;

std::string_view method_name(ServiceMethod method) {
  switch (method) {
    case ServiceMethod::Get:
      return "GET";
    case ServiceMethod::Post:
      return "POST";
    case ServiceMethod::Patch:
      return "PATCH";
    case ServiceMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

SharingError unreachable(std::string_view label, std::string_view step, std::string_view detail) {
  spdlog::warn("[sharing] {}: could not {}: {}", label, step, detail);
  return error("Sharing service is unreachable");
}

bool service_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

using SendOutcome = std::expected<http_client::Response, http_client::TransportError>;

/// The send raced against the stop signal; none when the signal won.
asio::awaitable<std::optional<SendOutcome>> send_or_stop(const http_client::Client& client,
                                                         http_client::Request request,
                                                         std::optional<StopSignal> stop) {
  using namespace asio::experimental::awaitable_operators;
  if (!stop) {
    auto sending = client.send(std::move(request));
    co_return co_await std::move(sending);
  }
  if (stop->is_set()) co_return std::nullopt;
  auto sending = client.send(std::move(request));
  auto stopping = stop->wait();
  auto raced = std::move(sending) || std::move(stopping);
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

using ClientChoice = SharingResult<http_client::Client>;
// The payload is optional because a channel builds an empty one when it is cancelled.
using ChoiceChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<ClientChoice>)>;

/// The client choice raced against the stop signal; none when the signal won. The choice
/// runs as a task of its own, so a stop only ends the wait: a DNS lookup it started goes on
/// and stores its answer for the requests after it.
asio::awaitable<std::optional<ClientChoice>> choose_or_stop(const ServiceContext& context,
                                                            const std::optional<StopSignal>& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (!stop) {
    auto choosing = dns::resolve_share_host(context);
    co_return co_await std::move(choosing);
  }
  if (stop->is_set()) co_return std::nullopt;
  auto channel = std::make_shared<ChoiceChannel>(runtime::executor(), 1);
  auto choose = [](ServiceContext copy, std::shared_ptr<ChoiceChannel> out) -> asio::awaitable<void> {
    auto choosing = dns::resolve_share_host(copy);
    auto chosen = co_await std::move(choosing);
    out->try_send(boost::system::error_code{}, std::optional<ClientChoice>(std::move(chosen)));
  };
  asio::co_spawn(runtime::executor(), choose(context, channel), asio::detached);
  auto receiving = channel->async_receive(asio::as_tuple(asio::use_awaitable));
  auto stopping = stop->wait();
  auto raced = std::move(receiving) || std::move(stopping);
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) co_return std::nullopt;
  auto [ec, chosen] = std::move(std::get<0>(outcome));
  if (ec) co_return std::nullopt;
  co_return std::move(chosen);
}

}  // namespace

SharingResult<http_client::ClientOptions> sharing_client_options() {
  http_client::ClientOptions options;
  auto applied = upstream::apply_to_client_options(std::move(options), upstream::EgressRoute::Relay);
  if (!applied) return std::unexpected(error(applied.error().display()));
  return std::move(*applied);
}

SharingResult<http_client::Client> build_http_client() {
  auto options = sharing_client_options();
  if (!options) return std::unexpected(options.error());
  auto client = http_client::Client::build(std::move(*options));
  if (!client) {
    spdlog::warn("[sharing] could not build the HTTP client: {}", client.error().display());
    return std::unexpected(error("Sharing HTTP client could not start"));
  }
  return std::move(*client);
}

asio::awaitable<SharingResult<boost::json::value>> service_request(const ServiceContext& context,
                                                                   std::string path,
                                                                   ServiceRequestOptions options) {
  const std::string label = fmt::format("{} {}", method_name(options.method), path);
  auto base = url_read::absolute_uri(context.origin);
  if (!base || !path.starts_with("/"))
    co_return std::unexpected(unreachable(label, "build the request URL", "invalid URL"));
  const std::string url = std::string(context.origin) + path;
  auto choosing = choose_or_stop(context, options.stop);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(error("Sharing service is unreachable"));
  auto& client = *chosen;
  if (!client) co_return std::unexpected(client.error());

  http_client::Request request;
  request.method = std::string(method_name(options.method));
  request.url = url;
  request.total_timeout = options.time_limit;
  request.headers.append("authorization", "Bearer " + context.owner_token);
  request.headers.append("content-type", "application/json");
  request.headers.append("x-larkspan-capabilities", "moderation-v1");
  if (context.host_id) request.headers.append("x-larkspan-host", *context.host_id);
  if (options.body) request.body = json_text::compact(*options.body);

  auto sending = send_or_stop(*client, std::move(request), options.stop);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(error("Sharing service is unreachable"));
  if (!*sent) co_return std::unexpected(unreachable(label, "send the request", sent->error().message));
  auto response = std::move(**sent);
  const auto status = response.status();
  const bool success = status >= 200 && status <= 299;
  const std::size_t limit = success ? kSuccessReplyLimit : kErrorReplyLimit;
  std::string body;
  bool dropped = false;
  while (true) {
    auto reading = response.next();
    auto piece = co_await std::move(reading);
    if (!piece) {
      if (success) co_return std::unexpected(unreachable(label, "read the response", piece.error().message));
      break;
    }
    if (!*piece) break;
    if (body.size() + (*piece)->size() > limit) {
      if (success) co_return std::unexpected(error("Sharing service response is too large"));
      body.clear();
      dropped = true;
      break;
    }
    body += **piece;
  }
  boost::system::error_code ec;
  auto value = json_read::parse(body, ec);
  if (success) {
    if (ec) co_return std::unexpected(error("Sharing service returned invalid JSON"));
    co_return value;
  }
  SharingError failure = error(fmt::format("Sharing service returned HTTP {}", status));
  failure.status = status;
  SharingErrorDetails details;
  if (!dropped && !ec && value.is_object()) {
    const auto& object = value.get_object();
    if (const auto* code = object.if_contains("code");
        code != nullptr && code->is_string() && service_code(std::string_view(code->get_string()))) {
      details.code = std::string(code->get_string());
    }
    details.body = object;
  }
  failure.details = std::move(details);
  co_return std::unexpected(std::move(failure));
}

}  // namespace larkspan::sharing
