#include "proxy/endpoints/models_endpoint.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <system_error>

#include "base/runtime/blocking.hpp"
#include "base/support/json_read.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/live/model_catalog.hpp"
#include "proxy/access_log/outcome_slot.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/endpoints/models_catalog.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/models_append.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"
#include "proxy/model_routing/served_cache.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::endpoints {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kLocalCatalogLimit = 33'554'432;

json::value empty_catalog() { return json::object{{"models", json::array{}}}; }

void note_provider(core::Request& request, const app_config::Provider& provider) {
  if (auto* slot = request.extensions.get<access_log::AccessOutcomeSlot>()) {
    std::lock_guard guard(slot->mutex);
    slot->outcome.provider_id = provider.id;
    slot->outcome.provider_name = provider.name;
  }
}

core::Reply catalog_reply(const json::value& body, std::string word) {
  auto reply = core::json_reply(200, body);
  reply.extensions.insert(CatalogSourceWord{std::move(word)});
  return reply;
}

asio::awaitable<upstream::ProviderRef> current_provider(const EndpointServices& services) {
  auto* snapshots = services.sources.snapshots ? services.sources.snapshots() : nullptr;
  if (snapshots == nullptr || !services.sources.providers_with_health) co_return nullptr;
  const auto snapshot = co_await snapshots->current("codex");
  if (const auto* app = snapshot->app("codex"); app && app->providers && app->providers->empty())
    co_return nullptr;
  auto providers = services.sources.providers_with_health(*snapshot, "codex");
  if (!providers || providers->empty()) co_return nullptr;
  co_return providers->front();
}

bool wants_append(const std::vector<settings::ModelEntry>& routed, const app_config::Provider& provider) {
  if (!routed.empty()) return true;
  if (settings::get_auto_delegation().enabled) return true;
  return quorvel::current_settings().routing_enabled && quorvel::is_available(provider);
}

}  // namespace

json::value load_local_catalog() {
  const auto codex_home = codex_config::get_codex_config_dir();
  auto text = codex_config::read_codex_config_text();
  std::optional<std::filesystem::path> path;
  if (text) path = codex_live::resolve_model_catalog_path(*text, codex_home);
  if (!path) {
    spdlog::debug(
        "[models] stale guard: local catalog not served (model_catalog_json not set to larkspan catalog)");
    return empty_catalog();
  }
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) || ec) return empty_catalog();
  auto bytes = codex_config::read_file_bytes(*path, kLocalCatalogLimit);
  if (!bytes) {
    spdlog::warn("[models] 拒绝读取越界或过大的目录文件: {}", bytes.error().display());
    return empty_catalog();
  }
  boost::system::error_code pec;
  auto value = json_read::parse(*bytes, pec);
  if (pec) return empty_catalog();
  return value;
}

void attach_models_etag(core::Reply& reply, const app_config::Provider& provider) {
  if (!model_routing::is_managed_provider(provider)) return;
  auto cached = model_routing::served_entry_for_connection(provider.id);
  if (!cached) return;
  auto appended = model_routing::append_models(cached->body, cached->etag, provider,
                                               model_routing::routed_models_for(provider.id));
  if (!appended) return;
  reply.headers.set("x-models-etag", appended->etag);
}

asio::awaitable<core::Reply> models(std::shared_ptr<server::ProxyState> state, core::Request& request) {
  std::optional<std::string> query;
  if (request.has_query) query = request.query;
  // A server without the endpoints' services has no provider: the local catalogue answers.
  const auto services = state ? endpoints_of(*state) : nullptr;
  upstream::ProviderRef provider;
  if (services) provider = co_await current_provider(*services);
  if (!provider) {
    auto local = co_await runtime::on_blocking_pool([] { return load_local_catalog(); });
    co_return catalog_reply(local, "catalog:local");
  }
  note_provider(request, *provider);
  std::vector<settings::ModelEntry> routed;
  if (model_routing::is_managed_provider(*provider)) routed = model_routing::routed_models_for(provider->id);

  auto outcome = co_await endpoints::models_handler_core(*provider, request.headers, query);
  if (std::holds_alternative<endpoints::CatalogNotApplicable>(outcome)) {
    auto local = co_await runtime::on_blocking_pool([] { return load_local_catalog(); });
    co_return catalog_reply(local, "catalog:local");
  }
  if (const auto* failed = std::get_if<endpoints::CatalogFailed>(&outcome)) {
    const auto message = core::official_catalog_unavailable_text(core::ui_language_index(), failed->text);
    json::object error;
    error["message"] = message;
    error["type"] = "larkspan_catalog_unavailable";
    auto reply = core::json_reply(503, json::object{{"error", std::move(error)}});
    reply.extensions.insert(CatalogSourceWord{"catalog:official"});
    reply.extensions.insert(core::ResponseErrorSummary{message});
    if (auto* slot = request.extensions.get<access_log::AccessOutcomeSlot>()) {
      std::lock_guard guard(slot->mutex);
      slot->outcome.error_message = message;
    }
    co_return reply;
  }
  auto& served = std::get<endpoints::CatalogServed>(outcome);
  json::value body = std::move(served.body);
  std::optional<std::string> etag = std::move(served.etag);
  if (wants_append(routed, *provider)) {
    if (auto appended = model_routing::append_models(body, etag, *provider, routed)) {
      std::string slugs = "[";
      for (std::size_t i = 0; i < appended->slugs.size(); ++i) slugs += (i ? ", " : "") + appended->slugs[i];
      slugs += "]";
      spdlog::info("[ModelCatalog] /models 追加 {} 条第三方模型: provider={} slugs={} stale={}",
                   appended->slugs.size(), provider->id, slugs, served.stale);
      body = std::move(appended->catalogue);
      etag = std::move(appended->etag);
    }
  }
  auto reply = catalog_reply(body, served.stale ? "catalog:official-stale" : "catalog:official");
  if (etag) reply.headers.set("etag", *etag);
  if (served.stale) reply.headers.set("warning", "110 - \"Response is Stale\"");
  co_return reply;
}

}  // namespace larkspan::proxy::endpoints
