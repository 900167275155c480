#include "proxy/model_routing/pool_edits.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <set>

#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "proxy/core/time_text.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/models_dev.hpp"
#include "proxy/upstream/catalog_hosts.hpp"
#include "settings/model_routing_writes.hpp"

namespace larkspan::proxy::model_routing {

namespace json = boost::json;
namespace asio = boost::asio;
using settings::ModelEntry;

namespace {

constexpr std::string_view kEmptyModelId = "模型 id 不能为空";
constexpr std::size_t kMaxFetchedModels = 2000;

AppError save_failed(const AppError& error) {
  return AppError::msg(fmt::format("保存模型目录设置失败: {}", error.display()));
}

/// The view of the current connection after a change.
ViewResult view_after(database::Database& db, bool route_active) {
  auto provider = current_codex_provider(db);
  if (!provider) return fail(provider.error());
  return routing_view(*provider, route_active);
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto t = text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool stored_has(std::string_view provider_id, std::string_view model) {
  return find_routed_model(provider_id, model).has_value();
}

const json::value* catalogue_body(const SharedModelsDev& catalogue) {
  return catalogue ? &catalogue->body : nullptr;
}

}  // namespace

ViewResult current_view(database::Database& db, bool route_active) { return view_after(db, route_active); }

ViewResult set_exposed(database::Database& db, std::string_view model, bool exposed, bool route_active) {
  auto provider = require_model_list_connection(db);
  if (!provider) return fail(provider.error());
  const std::string id(text::trim(model));
  if (id.empty()) return fail(AppError::msg(std::string(kEmptyModelId)));
  const bool known = stored_has(provider->id, id);
  if (!known && !exposed) return view_after(db, route_active);
  ModelEntry fresh;
  if (!known) {
    auto catalogue = load_models_dev_cache();
    fresh = models_dev_facts(id, std::nullopt, exposed, false, settings::ModelDialect::Auto, {},
                             catalogue_body(catalogue), upstream::models_dev_name());
  }
  if (auto saved = settings::set_model_exposed(provider->id, id, exposed, std::move(fresh)); !saved) {
    return fail(save_failed(saved.error()));
  }
  return view_after(db, route_active);
}

ViewResult set_picker_hidden(database::Database& db, std::string_view model, bool hidden, bool route_active) {
  auto provider = require_model_list_connection(db);
  if (!provider) return fail(provider.error());
  const std::string id(text::trim(model));
  if (id.empty()) return fail(AppError::msg(std::string(kEmptyModelId)));
  bool found = false;
  if (auto saved = settings::set_model_picker_hidden(provider->id, id, hidden, found); !saved) {
    return fail(save_failed(saved.error()));
  }
  if (!found) return fail(AppError::msg(fmt::format("模型 {} 不在当前连接的模型池里", id)));
  return view_after(db, route_active);
}

ViewResult remove_model(database::Database& db, std::string_view model, bool route_active) {
  auto provider = require_model_list_connection(db);
  if (!provider) return fail(provider.error());
  const std::string id(text::trim(model));
  if (id.empty()) return fail(AppError::msg(std::string(kEmptyModelId)));
  if (auto saved = settings::remove_routed_model(provider->id, id); !saved) {
    return fail(save_failed(saved.error()));
  }
  return view_after(db, route_active);
}

ViewResult update_model(database::Database& db, ModelEntry entry, bool route_active) {
  auto provider = require_model_list_connection(db);
  if (!provider) return fail(provider.error());
  entry.id = std::string(text::trim(entry.id));
  if (entry.id.empty()) return fail(AppError::msg(std::string(kEmptyModelId)));
  if (entry.capabilities.context_window && *entry.capabilities.context_window < 8192) {
    return fail(AppError::msg("error_context_window_too_small"));
  }
  if (entry.capabilities.max_output_tokens && *entry.capabilities.max_output_tokens < 256) {
    return fail(AppError::msg("error_max_output_tokens_too_small"));
  }
  entry.display_name = trimmed_or_none(entry.display_name);
  entry.owned_by = trimmed_or_none(entry.owned_by);
  std::vector<std::string> efforts;
  for (const auto& effort : entry.capabilities.reasoning_efforts)
    push_unique_text(efforts, text::trim(effort));
  entry.capabilities.reasoning_efforts = std::move(efforts);
  entry.capability_source = settings::CapabilitySource::Manual;
  entry.dialect_learned.reset();
  if (auto saved = settings::upsert_routed_model(provider->id, std::move(entry)); !saved) {
    return fail(save_failed(saved.error()));
  }
  return view_after(db, route_active);
}

std::vector<ModelEntry> merge_fetched_models(const std::vector<ModelEntry>& stored,
                                             const std::vector<services::model_fetch::FetchedModel>& fetched,
                                             const json::value* catalogue, std::string_view catalogue_name) {
  auto first_stored = [&](std::string_view id) -> const ModelEntry* {
    for (const auto& e : stored) {
      if (e.id == id) return &e;
    }
    return nullptr;
  };
  std::vector<ModelEntry> out;
  std::set<std::string, std::less<>> met;
  for (const auto& model : fetched) {
    const std::string id(text::trim(model.id));
    if (id.empty() || !met.insert(id).second) continue;
    const ModelEntry* old = first_stored(id);
    const bool exposed = old && old->exposed;
    const bool hidden = old && old->picker_hidden;
    const auto dialect = old ? old->upstream_dialect : settings::ModelDialect::Auto;
    std::optional<std::string> owner_hint;
    if (old && old->owned_by) {
      auto canonical = canonical_owner(*old->owned_by);
      if (canonical && text::ascii_iequals(text::trim(*old->owned_by), *canonical))
        owner_hint = old->owned_by;
    }
    if (!owner_hint) owner_hint = trimmed_or_none(model.owned_by);

    ModelEntry entry;
    const bool keep_manual = old && old->capability_source == settings::CapabilitySource::Manual;
    const bool keep_models_dev =
        old && old->capability_source == settings::CapabilitySource::ModelsDev && !catalogue;
    if (keep_manual || keep_models_dev) {
      entry = *old;
      entry.id = id;
      entry.owned_by = owner_hint ? owner_hint : old->owned_by;
      entry.supported_endpoint_types = model.supported_endpoint_types;
    } else {
      entry = models_dev_facts(id, owner_hint, exposed, hidden, dialect, model.supported_endpoint_types,
                               catalogue, catalogue_name);
      if (old) entry.dialect_learned = old->dialect_learned;
    }
    entry.exposed = exposed;
    entry.picker_hidden = hidden;
    entry.upstream_dialect = dialect;
    entry.server_dialect.reset();
    if (model.server_dialect) {
      if (auto d = record::parse_spelling<settings::ModelDialect>(*model.server_dialect);
          d && *d != settings::ModelDialect::Auto) {
        entry.server_dialect = *d;
      }
    }
    out.push_back(std::move(entry));
  }
  std::set<std::string, std::less<>> kept;
  for (const auto& e : stored) {
    if (met.contains(e.id) || !kept.insert(e.id).second) continue;
    if (is_quorvel_model(e.id)) continue;
    const bool matters = e.capability_source == settings::CapabilitySource::Manual || e.exposed ||
                         e.dialect_learned || e.upstream_dialect != settings::ModelDialect::Auto;
    if (!matters) continue;
    ModelEntry copy = e;
    copy.server_dialect.reset();
    out.push_back(std::move(copy));
  }
  return out;
}

asio::awaitable<ViewResult> fetch_gateway_models(std::shared_ptr<database::Database> db, bool route_active) {
  auto gate = [db] { return require_model_list_connection(*db); };
  auto provider = co_await runtime::on_blocking_pool(std::move(gate));
  if (!provider) co_return fail(provider.error());
  const auto credentials = services::model_fetch::codex_provider_credentials(*provider);
  if (text::trim(credentials.base_url).empty() || text::trim(credentials.api_key).empty()) {
    co_return fail(AppError::msg("当前连接没有可用的 AI 网关地址或 API Key，请重新连接"));
  }
  services::model_fetch::ModelFetchRequest request;
  request.timeout = std::chrono::seconds(30);
  request.base_url = credentials.base_url;
  request.api_key = credentials.api_key;
  auto fetched = co_await services::model_fetch::fetch_models(std::move(request));
  if (!fetched) co_return fail(AppError::msg(fetched.error().message));
  if (fetched->empty()) co_return fail(AppError::msg("AI 网关返回了空模型列表"));
  if (fetched->size() > kMaxFetchedModels) {
    spdlog::warn("[model-routing] AI 网关列出 {} 个模型，只保留前 {} 个", fetched->size(), kMaxFetchedModels);
    fetched->resize(kMaxFetchedModels);
  }
  auto catalogue = co_await refresh_models_dev_cache();
  const std::string now = core::rfc3339_utc(std::chrono::system_clock::now());
  auto merge = [db, provider = std::move(*provider), list = std::move(*fetched), catalogue, now,
                route_active]() -> ViewResult {
    // The merge runs inside the settings update: what it reads from the settings is read first.
    const std::string catalogue_name = upstream::models_dev_name();
    auto saved = settings::store_fetched_models(
        provider.id,
        [&](const settings::ConnectionModelRouting& stored) {
          return merge_fetched_models(stored.models, list, catalogue_body(catalogue), catalogue_name);
        },
        now);
    if (!saved) return fail(save_failed(saved.error()));
    return routing_view(provider, route_active);
  };
  co_return co_await runtime::on_blocking_pool(std::move(merge));
}

}  // namespace larkspan::proxy::model_routing
