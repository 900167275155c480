// The gateway check: one target's model list against the models the program
// would send it, and its request-body limit. Never fails: every failure ends in
// the facts. Also builds the targets from the stored providers (blocking).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capability_scan/facts.hpp"
#include "capability_scan/records.hpp"
#include "capability_scan/target.hpp"
#include "settings/feature_settings.hpp"

namespace larkspan::database {
class Database;
}

namespace larkspan::capability_scan::gateway {

/// The listed ids, or the text of why the list could not be read.
using ModelList = std::expected<std::vector<std::string>, std::string>;

/// `missing` and `imageModels` of a model list against the candidates.
ModelsFacts models_facts(const ModelList& list, const std::vector<Candidate>& candidates);

/// Whether a listed id names an image model.
bool is_image_model(std::string_view id);

/// The item status of finished facts.
CheckStatus gateway_status(const Facts& facts);

/// The whole check; a stored body limit is used as it stands.
boost::asio::awaitable<std::pair<CheckStatus, Facts>> check_gateway(ScanTarget target,
                                                                    std::optional<BodyLimit> stored);

/// The target of one provider; none for the official and account-login providers
/// and when its base URL cannot be resolved.
std::optional<ScanTarget> target_for_provider(const app_config::Provider& provider, bool current);

/// The models to check: the routed entries shown to Codex, in stored order, with the
/// provider's configured model in front (not shown) when it is not among them.
std::vector<Candidate> models_to_check(const app_config::Provider& provider);

/// The image relay of the image-generation settings, when it is switched on and has a base.
std::optional<ScanTarget> image_relay_target(const settings::ImageGenSettings& settings);

/// The current provider, the failover queue in store order, then the image relay (blocking).
std::vector<ScanTarget> build_targets(database::Database& db);

}  // namespace larkspan::capability_scan::gateway
