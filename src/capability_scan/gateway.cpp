#include "capability_scan/gateway.hpp"

#include <algorithm>

#include "base/support/text.hpp"
#include "capability_scan/body_limit.hpp"
#include "database/dao/providers.hpp"
#include "proxy/upstream/model_mapper.hpp"
#include "proxy/model_routing/model_fetch.hpp"
#include "proxy/model_routing/model_routing.hpp"

namespace larkspan::capability_scan::gateway {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

boost::asio::awaitable<ModelList> fetch_list(std::string base_url, std::string api_key) {
  services::model_fetch::ModelFetchRequest request;
  request.timeout = 20s;
  request.base_url = std::move(base_url);
  request.api_key = std::move(api_key);
  auto fetching = services::model_fetch::fetch_models(std::move(request));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(services::model_fetch::connection_test_message(fetched.error()));
  std::vector<std::string> ids;
  ids.reserve(fetched->size());
  for (auto& model : *fetched) ids.push_back(std::move(model.id));
  co_return ids;
}

/// Connections whose traffic never goes to a gateway of their own.
bool has_no_gateway(const app_config::Provider& provider) {
  return proxy::model_routing::is_official_provider(provider) ||
         services::model_fetch::is_codex_oauth_provider(provider) ||
         services::model_fetch::is_xai_oauth_provider(provider);
}

std::string responses_endpoint(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return base_url + "/responses";
}

}  // namespace

bool is_image_model(std::string_view id) {
  const auto name = lower(id);
  for (std::string_view mark : {"gpt-image", "dall-e", "imagen", "banana", "flux", "seedream"}) {
    if (name.find(mark) != std::string::npos) return true;
  }
  return name.find("gemini") != std::string::npos && name.find("image") != std::string::npos;
}

ModelsFacts models_facts(const ModelList& list, const std::vector<Candidate>& candidates) {
  ModelsFacts facts;
  if (!list) {
    facts.error = list.error();
    return facts;
  }
  facts.ok = true;
  facts.count = list->size();
  for (const auto& candidate : candidates) {
    const auto name = proxy::routing::model_mapper::strip_1m_marker(candidate.model);
    const bool listed = std::any_of(list->begin(), list->end(),
                                    [name](const std::string& id) { return same_ignoring_case(id, name); });
    if (!listed) facts.missing.emplace_back(name);
  }
  for (const auto& id : *list) {
    if (is_image_model(id)) facts.image_models.push_back(id);
  }
  return facts;
}

CheckStatus gateway_status(const Facts& facts) {
  CheckStatus status = CheckStatus::Ok;
  if (!facts.models.ok || !facts.models.missing.empty()) status = CheckStatus::Warn;
  if (facts.image_relay && facts.models.image_models.empty()) status = CheckStatus::Warn;
  const auto& limit = facts.body_limit;
  if (!limit.accepted_bytes && limit.error) return CheckStatus::Warn;
  if (limit.rejected_bytes && *limit.rejected_bytes <= body_limit::kRungs[1]) return CheckStatus::Warn;
  return status;
}

boost::asio::awaitable<std::pair<CheckStatus, Facts>> check_gateway(ScanTarget target,
                                                                    std::optional<BodyLimit> stored) {
  Facts facts;
  facts.provider_id = target.provider_id;
  facts.provider_name = target.provider_name;
  facts.endpoint = redacted_endpoint(target.endpoint);
  facts.dialect = target.dialect;
  facts.current = target.current;
  facts.image_relay = target.image_relay;
  auto fetching = fetch_list(target.base_url, target.api_key);
  const auto list = co_await std::move(fetching);
  const std::vector<Candidate> none;
  facts.models = models_facts(list, target.image_relay ? none : target.candidates);
  if (stored) {
    facts.body_limit = std::move(*stored);
  } else {
    auto probing = body_limit::probe_body_limit(target.endpoint);
    facts.body_limit = co_await std::move(probing);
  }
  const auto status = gateway_status(facts);
  co_return std::pair{status, std::move(facts)};
}

std::vector<ScanTarget> build_targets(database::Database& db) {
  std::vector<ScanTarget> targets;
  auto providers = database::dao::providers::get_all_providers(db, "codex");
  if (!providers) return targets;
  const auto current = database::dao::providers::get_current_provider_id(db, "codex");
  const std::string current_id = current && *current ? **current : std::string();
  for (const auto& [id, provider] : *providers) {
    const bool is_current = id == current_id;
    if (!is_current && !provider.in_failover_queue) continue;
    if (has_no_gateway(provider)) continue;
    const auto credentials = services::model_fetch::codex_provider_credentials(provider);
    ScanTarget target;
    target.provider_id = id;
    target.provider_name = provider.name;
    target.base_url = credentials.base_url;
    target.api_key = credentials.api_key;
    target.endpoint = responses_endpoint(credentials.base_url);
    target.current = is_current;
    for (const auto& entry : proxy::model_routing::routed_models_for(id)) {
      if (entry.exposed) target.candidates.push_back(Candidate{entry.id, true});
    }
    targets.push_back(std::move(target));
  }
  return targets;
}

}  // namespace larkspan::capability_scan::gateway
