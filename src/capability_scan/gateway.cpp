/*
 * Turns stored providers and the image relay settings into scan targets, then checks one target at
 * a time over the network. Building is synchronous and reads the database and settings; a provider
 * without a usable base URL simply yields no target. A check fetches the model list, compares it
 * with the target's candidates, takes a stored body limit or probes for one, and grades the
 * collected facts. Failures on the way become text or flags in the facts, which the grading turns
 * into a warning.
 */
#include "capability_scan/gateway.hpp"

#include <algorithm>

#include "base/support/text.hpp"
#include "capability_scan/body_limit.hpp"
#include "database/dao/providers.hpp"
#include "proxy/model_routing/model_fetch.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/view.hpp"
#include "proxy/upstream/endpoint.hpp"
#include "proxy/upstream/model_mapper.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "settings/accessors.hpp"

namespace larkspan::capability_scan::gateway {
namespace {

using namespace std::chrono_literals;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 would become where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Takes its strings by value so that they live in the coroutine frame across the suspension. A
// failed fetch comes back as display text, which models_facts stores as it is.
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

namespace upstream = proxy::upstream;

/// Connections whose traffic never goes to a gateway of their own.
bool has_no_gateway(const app_config::Provider& provider) {
  return upstream::is_official_provider(provider) || upstream::is_codex_oauth_provider(provider) ||
         upstream::is_xai_oauth_provider(provider);
}

std::string_view dialect_path(ScanDialect dialect) {
  switch (dialect) {
    case ScanDialect::Chat:
      return "/chat/completions";
    case ScanDialect::Anthropic:
      return "/messages";
    case ScanDialect::Responses:
      // Leaves the switch for the shared return below, which also serves a value outside the
      // enumerators.
      break;
  }
  return "/responses";
}

}  // namespace

// Matches by substring, ignoring case, so a vendor prefix or version suffix does no harm. The name
// "gemini" alone is not enough: "gemini-pro" gives false, "gemini-pro-image" gives true.
bool is_image_model(std::string_view id) {
  const auto name = lower(id);
  for (std::string_view mark : {"gpt-image", "dall-e", "imagen", "banana", "flux", "seedream"}) {
    if (name.find(mark) != std::string::npos) return true;
  }
  return name.find("gemini") != std::string::npos && name.find("image") != std::string::npos;
}

// With the list ["A", "b"] and the candidates "a" and "c", count is 2 and missing is ["c"].
ModelsFacts models_facts(const ModelList& list, const std::vector<Candidate>& candidates) {
  ModelsFacts facts;
  // Returns before the comparison, so an unreadable list is reported as an error and not as every
  // candidate missing.
  if (!list) {
    facts.error = list.error();
    return facts;
  }
  facts.ok = true;
  facts.count = list->size();
  for (const auto& candidate : candidates) {
    // Only the comparison uses the stripped name; missing records the candidate's model as it was
    // given, marker included.
    const auto name = proxy::upstream::model_mapper::strip_1m_marker(candidate.model);
    const bool listed = std::any_of(list->begin(), list->end(),
                                    [name](const std::string& id) { return same_ignoring_case(id, name); });
    if (!listed) facts.missing.push_back(candidate.model);
  }
  for (const auto& id : *list) {
    if (is_image_model(id)) facts.image_models.push_back(id);
  }
  return facts;
}

// Starts from Ok and can only get worse. A relay is also expected to list at least one image
// model, which is not asked of ordinary providers.
CheckStatus gateway_status(const Facts& facts) {
  CheckStatus status = CheckStatus::Ok;
  if (!facts.models.ok || !facts.models.missing.empty()) status = CheckStatus::Warn;
  if (facts.image_relay && facts.models.image_models.empty()) status = CheckStatus::Warn;
  const auto& limit = facts.body_limit;
  // A probe error counts only when no size was accepted; after one accepted size the error alone
  // does not lower the status.
  if (!limit.accepted_bytes && limit.error) return CheckStatus::Warn;
  // A rejection at the second rung or below warns; a rejection only at a larger size leaves the
  // status as it was.
  if (limit.rejected_bytes && *limit.rejected_bytes <= body_limit::kRungs[1]) return CheckStatus::Warn;
  return status;
}

// Both parameters are taken by value because the coroutine still needs them after it suspends. The
// list is fetched first, and a failed fetch does not stop the body-limit step.
boost::asio::awaitable<std::pair<CheckStatus, Facts>> check_gateway(ScanTarget target,
                                                                    std::optional<BodyLimit> stored) {
  Facts facts;
  facts.provider_id = target.provider_id;
  facts.provider_name = target.provider_name;
  // The facts carry the redacted form, while the probe below needs the full endpoint.
  facts.endpoint = redacted_endpoint(target.endpoint);
  facts.dialect = target.dialect;
  facts.current = target.current;
  facts.image_relay = target.image_relay;
  auto fetching = fetch_list(target.base_url, target.api_key);
  const auto list = co_await std::move(fetching);
  // A relay is compared with no candidates, so its missing list stays empty and its grade rests on
  // the image models instead.
  const std::vector<Candidate> none;
  facts.models = models_facts(list, target.image_relay ? none : target.candidates);
  if (stored) {
    facts.body_limit = std::move(*stored);
  } else {
    auto probing = body_limit::probe_body_limit(target.endpoint);
    facts.body_limit = co_await std::move(probing);
  }
  // Graded before facts is moved into the result.
  const auto status = gateway_status(facts);
  co_return std::pair{status, std::move(facts)};
}

// With the exposed entries a and b, a configured model c gives c, a, b, while a configured b
// leaves a, b unchanged. This comparison is case-sensitive, unlike the one in models_facts.
std::vector<Candidate> models_to_check(const app_config::Provider& provider) {
  std::vector<Candidate> models;
  for (const auto& entry : proxy::model_routing::routed_models_for(provider.id)) {
    // Entries that are not exposed are left out, though the configured model can still bring the
    // same id back below.
    if (entry.exposed) models.push_back(Candidate{entry.id, true});
  }
  if (auto configured = upstream::provider_model(provider); configured && !configured->empty()) {
    const bool listed = std::any_of(models.begin(), models.end(), [&](const Candidate& candidate) {
      return candidate.model == *configured;
    });
    if (!listed) models.insert(models.begin(), Candidate{std::move(*configured), false});
  }
  return models;
}

std::optional<ScanTarget> target_for_provider(const app_config::Provider& provider, bool current) {
  if (has_no_gateway(provider)) return std::nullopt;
  auto base = upstream::provider_base_url(provider);
  if (!base) return std::nullopt;
  ScanTarget target;
  // The order decides: Anthropic wins if both conversion tests hold, and Responses is what remains
  // when neither does.
  target.dialect = upstream::is_anthropic_conversion_path(provider, "/responses") ? ScanDialect::Anthropic
                   : upstream::is_chat_conversion_path(provider, "/responses")    ? ScanDialect::Chat
                                                                                  : ScanDialect::Responses;
  const auto path = dialect_path(target.dialect);
  const bool full_url = provider.meta && provider.meta->is_full_url.value_or(false);
  // The base is the endpoint itself when the provider says so or when it already ends in the
  // dialect's path. For Anthropic, a base ending in "/v1/messages" is used whole, whereas one
  // ending in "/v1" gets "/messages" joined on.
  const bool base_is_endpoint = full_url || upstream::base_url_ends_with(*base, path);
  target.endpoint = base_is_endpoint ? upstream::full_url_with_query(*base, std::nullopt)
                                     : upstream::join_endpoint_url(*base, path);
  // Moved only now, since the endpoint above is built from the same string.
  target.base_url = std::move(*base);
  // A provider without a key still becomes a target.
  if (auto key = upstream::provider_api_key(provider)) target.api_key = key->key;
  target.provider_id = provider.id;
  target.provider_name = provider.name;
  target.current = current;
  target.candidates = models_to_check(provider);
  target.provider = provider;
  return target;
}

std::optional<ScanTarget> image_relay_target(const settings::ImageGenSettings& settings) {
  std::string base(text::trim(settings.relay_base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Tested after trimming, so a base made up of blanks or slashes counts as absent even with the
  // relay switched on.
  if (base.empty() || !settings.use_custom_relay) return std::nullopt;
  // The dialect, the candidates and the provider are not set for a relay and keep their defaults.
  ScanTarget target;
  target.provider_id = std::string(kImageRelayId);
  // Shown and stored as the endpoint is: never with the user name, password or query the base carries.
  target.provider_name = redacted_endpoint(base);
  target.endpoint = upstream::join_endpoint_url(base, "/images/generations");
  target.base_url = std::move(base);
  target.api_key = std::string(text::trim(settings.relay_api_key));
  target.image_relay = true;
  return target;
}

std::vector<ScanTarget> build_targets(database::Database& db) {
  std::vector<ScanTarget> targets;
  // The provider current for Codex as the rest of the program sees it: the local
  // settings' choice first, then the database's flag. A failure counts as none.
  std::string current_id;
  // The current provider is added whether or not it is in the failover queue.
  if (auto current = proxy::model_routing::current_codex_provider(db); current && *current) {
    // Remembered even when no target comes of it, so the loop below does not try the same provider
    // again.
    current_id = (*current)->id;
    if (auto target = target_for_provider(**current, true)) targets.push_back(std::move(*target));
  }
  // A failed read only drops the queue; the current provider and the relay are still returned.
  if (auto providers = database::dao::providers::get_all_providers(db, "codex")) {
    for (const auto& [id, provider] : *providers) {
      if (!provider.in_failover_queue || id == current_id) continue;
      if (auto target = target_for_provider(provider, false)) targets.push_back(std::move(*target));
    }
  }
  if (auto relay = image_relay_target(settings::load_image_gen_settings()))
    targets.push_back(std::move(*relay));
  return targets;
}

}  // namespace larkspan::capability_scan::gateway
