// Model routing: the model pools that managed connections keep in the settings
// (look-ups and small rules), the request predicates the proxy uses on every
// Responses request, and the dialect a routed model wants. Called by the
// proxy path, the catalogue, the commands and Official first. Never changes a
// pool (see pool_edits.hpp) and never holds the settings lock while working.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/app_config/provider.hpp"
#include "settings/model_routing_settings.hpp"

namespace larkspan::proxy::model_routing {

using settings::CapabilitySource;
using settings::ConnectionModelRouting;
using settings::LearnedDialect;
using settings::ModelCapabilities;
using settings::ModelDialect;
using settings::ModelEntry;

// ---- Connections -------------------------------------------------------------------

inline constexpr std::string_view kOfficialProviderId = "codex-official";

/// "lk-dev-managed" or "custom-managed": the connections that may carry a model pool.
bool is_managed_provider(const app_config::Provider& provider);
/// Id "codex-official" with category "official".
bool is_official_provider(const app_config::Provider& provider);

// ---- Look-ups in the stored pools (each copies under the settings read lock) -----------

std::optional<ConnectionModelRouting> routing_settings_for(std::string_view provider_id);
std::vector<ModelEntry> routed_models_for(std::string_view provider_id);
/// The first entry whose id equals the trimmed model id; none for a blank id.
std::optional<ModelEntry> find_routed_model(std::string_view provider_id, std::string_view model_id);
/// The same among exposed entries only.
std::optional<ModelEntry> find_exposed_routed_model(std::string_view provider_id, std::string_view model_id);
std::optional<ModelCapabilities> exposed_model_capabilities(std::string_view provider_id,
                                                            std::string_view model_id);

// ---- Small rules -----------------------------------------------------------------------

/// The effective dialect of an entry: responses, anthropic or chat (never auto).
ModelDialect model_entry_dialect(const ModelEntry& entry);
/// `ownedBy`, trimmed, is "anthropic" in any ASCII case.
bool owned_by_anthropic(const ModelEntry& entry);
/// The trimmed text equals a trimmed element under ASCII case folding.
bool contains_ignore_case(std::string_view text, const std::vector<std::string>& list);
/// (true, rank) for none 0 .. ultra 7 (exact names); otherwise (false, 8).
std::pair<bool, std::size_t> reasoning_effort_index(std::string_view name);
/// Appends a copy unless it is empty or already present (exact bytes).
void push_unique_text(std::vector<std::string>& list, std::string_view text);
std::optional<std::filesystem::file_time_type> file_modified_time(const std::filesystem::path& path);

/// The last "/"-separated segment, lower-cased, is "quorvel", "quorvel-latest" or "quorvel-"
/// followed by an ASCII digit (a judge model id).
bool is_quorvel_model(std::string_view model_id);

// ---- Request predicates ----------------------------------------------------------------

inline constexpr std::string_view kSkipModelRoutingKey = "_larkspan_skip_model_routing";
inline constexpr std::string_view kForceChatDialectKey = "_larkspan_force_chat_dialect";

/// The path without its query is exactly "/responses" or "/v1/responses".
bool is_responses_path(std::string_view path);
/// The path without its query is exactly "/responses/compact" or "/v1/responses/compact".
bool is_compact_path(std::string_view path);
/// A compaction path, or an `input` item of type "compaction_trigger".
bool is_compaction_request(std::string_view path, const boost::json::value& body);
/// The name has the form of an official OpenAI model (gpt-…, …codex…, o3, o4-mini; not gpt-oss).
bool is_official_model_name(std::string_view name);
/// Whether "_larkspan_force_chat_dialect" is true; the key is removed in any case.
bool force_chat_dialect_flag(boost::json::value& body);
/// Whether "_larkspan_skip_model_routing" is true.
bool skips_model_routing(const boost::json::value& body);

/// The routed model of a managed connection's Responses request wants Chat Completions.
bool routed_model_wants_chat(const app_config::Provider& provider, std::string_view path,
                             const boost::json::value& body);
/// The exposed routed model wants Anthropic Messages.
bool routed_model_wants_anthropic(const app_config::Provider& provider, std::string_view path,
                                  const boost::json::value& body);

}  // namespace larkspan::proxy::model_routing
