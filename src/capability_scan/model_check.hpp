// The model check: one short live request per model a target would be sent, and
// how each answer is classified. Never fails: every failure becomes an outcome of
// one model or the item's "skipped" reason. Uses the user's quota (a live check).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capability_scan/facts.hpp"
#include "capability_scan/records.hpp"
#include "capability_scan/target.hpp"
#include "net/http_client/http_client.hpp"

namespace larkspan::capability_scan::model_check {

inline constexpr std::string_view kProbePrompt = "Reply with the single word OK.";
inline constexpr std::size_t kMaxProbedModels = 12;
inline constexpr std::chrono::seconds kProbeLimit{45};

/// The body of one probe in the target's dialect (the "[1m]" marker removed).
boost::json::value probe_body(ScanDialect dialect, std::string_view model);

/// The outcome of a reply: 2xx ok, 401 auth, 402/429 rate limited, 404 model
/// unavailable, else by the model and quota phrases of the text, else by status.
ModelOutcome classify_response(std::uint16_t status, std::string_view text);

/// The upstream's own error message of a reply text, cut to 240 characters.
std::optional<std::string> upstream_error_message(std::string_view text);

/// skipped without checks, ok when all answered, fail when none did, else warn.
CheckStatus model_checks_status(const ModelCheckFacts& facts);

/// One probe of one model under the 45-second limit.
boost::asio::awaitable<ModelCheck> probe_model(const http_client::Client& client, const ScanTarget& target,
                                               Candidate model);

/// The whole check of one target: up to 12 models probed at once.
boost::asio::awaitable<std::pair<CheckStatus, ModelCheckFacts>> check_models(ScanTarget target);

}  // namespace larkspan::capability_scan::model_check
