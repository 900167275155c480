#include "image_gen/gateway.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/support/crypto_primitives.hpp"
#include "base/support/text.hpp"
#include "database/dao/providers.hpp"
#include "image_gen/excerpt.hpp"
#include "proxy/model_routing/model_fetch.hpp"
#include "proxy/upstream/egress.hpp"
#include "proxy/upstream/outbound_client_builder.hpp"
#include "proxy/upstream/upstream_url.hpp"
#include "settings/accessors.hpp"

namespace larkspan::image_gen {
namespace {

std::string trimmed(const std::optional<std::string>& value) {
  return value ? std::string(text::trim(*value)) : std::string();
}

constexpr std::size_t kModelListLimit = 8 << 20;

}  // namespace

ImageResult<CurrentProvider> status(database::Database& db) {
  namespace providers = database::dao::providers;
  auto id = providers::get_current_provider_id(db, "codex");
  if (!id)
    return std::unexpected(make_error(ImageGenErrorKind::Internal,
                                      localized_message(ImageGenMessage::ConnectionRead, id.error())));
  if (!*id || text::trim(**id).empty())
    return std::unexpected(make_error(ImageGenErrorKind::BadConfig, pick(kNoConnection)));
  auto provider = providers::get_provider_by_id(db, **id, "codex");
  if (!provider)
    return std::unexpected(make_error(ImageGenErrorKind::Internal,
                                      localized_message(ImageGenMessage::ConnectionRead, provider.error())));
  if (!*provider) return std::unexpected(make_error(ImageGenErrorKind::BadConfig, pick(kConnectionGone)));
  auto credentials = services::model_fetch::codex_provider_credentials(**provider);
  CurrentProvider out;
  out.name = (*provider)->name;
  out.connection.base_url = std::move(credentials.base_url);
  out.connection.api_key = std::move(credentials.api_key);
  return out;
}

ImageResult<GatewayConnection> current_settings(database::Database& db, bool use_custom_relay,
                                                const std::optional<std::string>& base_url,
                                                const std::optional<std::string>& api_key) {
  if (use_custom_relay) {
    GatewayConnection connection{trimmed(base_url), trimmed(api_key)};
    if (connection.base_url.empty())
      return std::unexpected(make_error(ImageGenErrorKind::BadConfig, pick(kEmptyBaseUrl)));
    if (connection.api_key.empty())
      return std::unexpected(make_error(ImageGenErrorKind::BadConfig, pick(kEmptyApiKey)));
    return connection;
  }
  auto current = status(db);
  if (!current) return std::unexpected(std::move(current.error()));
  if (text::trim(current->connection.base_url).empty() || text::trim(current->connection.api_key).empty()) {
    crypto::wipe(current->connection.api_key);
    return std::unexpected(make_error(ImageGenErrorKind::BadConfig, pick(kConnectionUnusable)));
  }
  return std::move(current->connection);
}

std::optional<ChannelKind> channel_kind(std::string_view model) {
  const std::string lower = text::ascii_lower(model);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("imagen")) return ChannelKind::Imagen;
  if (has("banana")) return ChannelKind::Banana;
  if (has("gemini") && has("image")) return ChannelKind::Gemini;
  if (has("flux")) return ChannelKind::Flux;
  if (has("seedream")) return ChannelKind::Seedream;
  if (has("gpt-image") || has("dall-e") || has("dalle") || has("image")) return ChannelKind::Image;
  return std::nullopt;
}

boost::json::value to_json(const ListedModel& model) {
  boost::json::object out;
  out["id"] = model.id;
  if (model.owned_by) {
    out["ownedBy"] = *model.owned_by;
  } else {
    out["ownedBy"] = nullptr;
  }
  out["supportedEndpointTypes"] = boost::json::array{};
  return out;
}

boost::asio::awaitable<ImageResult<http_client::Client>> image_client(std::string url,
                                                                      std::chrono::milliseconds limit,
                                                                      bool public_peers_only) {
  // A gateway's address is the user's: the provider address rules hold for it as well.
  if (auto problem = proxy::upstream::validate_upstream_url(url))
    co_return std::unexpected(make_error(ImageGenErrorKind::BadConfig, std::move(*problem)));
  proxy::upstream::OutboundClientOptions options;
  options.timeout = limit;
  options.public_peers_only = public_peers_only;
  auto hosts = settings::get_catalog_hosts();
  if (hosts && hosts->extra_ca_file) {
    auto read = proxy::upstream::extra_ca_snapshot(*hosts->extra_ca_file);
    options.extra_ca_read = co_await std::move(read);
    options.extra_ca_file = hosts->extra_ca_file;
  }
  auto client = proxy::upstream::build_http_client(proxy::upstream::route_for(url), options);
  if (!client) {
    co_return std::unexpected(make_error(ImageGenErrorKind::Internal,
                                         localized_message(ImageGenMessage::ClientBuild, client.error())));
  }
  co_return std::move(*client);
}

boost::asio::awaitable<ImageResult<std::string>> read_body(http_client::Response& response,
                                                           std::size_t limit) {
  auto body = co_await response.read_all(limit);
  if (!body) {
    co_return std::unexpected(make_error(
        ImageGenErrorKind::Network, localized_message(ImageGenMessage::ResponseRead, body.error().message)));
  }
  co_return std::move(*body);
}

ImageGenError http_error(std::uint16_t status, std::string_view body) {
  const std::string lower = text::ascii_lower(body.substr(0, 4096));
  ImageGenErrorKind kind = ImageGenErrorKind::Http;
  if (status == 401 || status == 403) kind = ImageGenErrorKind::AuthRejected;
  if ((status == 403 || status == 503) &&
      (lower.find("cf-chl") != std::string::npos || lower.find("just a moment") != std::string::npos ||
       lower.find("cloudflare") != std::string::npos)) {
    kind = ImageGenErrorKind::Cloudflare;
  }
  const Texts prefix{"The AI gateway answered HTTP {}: ", "AI 网关返回 HTTP {}：", "AI 閘道回傳 HTTP {}：",
                     "AI ゲートウェイが HTTP {} を返しました："};
  ImageGenError error =
      make_error(kind, fmt::format(fmt::runtime(pick(prefix)), status) + excerpt(body, 200));
  error.status = status;
  return error;
}

ImageGenError send_error(const http_client::TransportError& error) {
  return make_error(ImageGenErrorKind::Network,
                    localized_message(ImageGenMessage::RequestSend, error.message));
}

boost::asio::awaitable<ImageResult<std::vector<ListedModel>>> fetch_models(GatewayConnection connection) {
  auto urls = services::model_fetch::models_endpoint_url(connection.base_url);
  if (!urls) co_return std::unexpected(make_error(ImageGenErrorKind::BadConfig, urls.error().display()));
  std::optional<ImageGenError> last;
  for (const auto& url : *urls) {
    auto client = co_await image_client(url, std::chrono::seconds(30));
    if (!client) co_return std::unexpected(std::move(client.error()));
    http_client::Request request;
    request.url = url;
    request.headers.append("authorization", "Bearer " + connection.api_key);
    request.headers.append("accept", "application/json");
    auto sent = co_await client->send(std::move(request));
    if (!sent) {
      last = send_error(sent.error());
      continue;
    }
    auto body = co_await read_body(*sent, kModelListLimit);
    if (!body) {
      last = std::move(body.error());
      continue;
    }
    if (sent->status() < 200 || sent->status() > 299) {
      last = http_error(sent->status(), *body);
      continue;
    }
    auto list = record::from_text<ModelsResponse>(*body);
    if (!list) {
      last = make_error(ImageGenErrorKind::Internal,
                        fmt::format("{} ({})", list.error().text(), excerpt(*body, 200)));
      continue;
    }
    std::vector<ListedModel> out;
    if (list->data) {
      for (auto& entry : *list->data)
        out.push_back(ListedModel{std::move(entry.id), std::move(entry.owned_by)});
    }
    co_return out;
  }
  if (last) {
    last->message = without_secret(std::move(last->message), connection.api_key);
    co_return std::unexpected(std::move(*last));
  }
  co_return std::unexpected(make_error(ImageGenErrorKind::Internal, pick(kNoModelListUrl)));
}

}  // namespace larkspan::image_gen
