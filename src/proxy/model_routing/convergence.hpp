// Convergence of a managed connection's Responses request to the routed model
// it names: reasoning, include entries, encrypted reasoning items, tools,
// images and verbosity the model cannot take are removed or adjusted by its
// recorded capabilities; a compaction request for such a model goes to an
// official model instead. Called once per upstream attempt. Never fails: a
// request that does not qualify passes unchanged.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::model_routing {

/// What convergence changed (absent when nothing applied).
struct ConvergenceReport {
  std::optional<std::uint64_t> max_output_tokens;
  std::string model;
  std::optional<std::string> effort_from;
  std::optional<std::string> effort_to;
  std::optional<std::string> rerouted_official_model;
  std::size_t reasoning_items_removed = 0;
  std::size_t images_replaced = 0;
  std::size_t web_search_tools_removed = 0;
  std::size_t custom_tools_removed = 0;
  bool reasoning_removed = false;
  bool verbosity_removed = false;
  bool encrypted_include_removed = false;
  std::optional<bool> image_input;
};

std::optional<ConvergenceReport> converge_request(const app_config::Provider& provider, std::string_view path,
                                                  boost::json::value& body, bool upstream_is_anthropic);
/// False when `converge_request` would leave the body alone and report nothing: the request
/// is not routed by model (path, provider, a body without a model or marked to skip routing).
bool may_converge(const app_config::Provider& provider, std::string_view path,
                  const boost::json::value& body);

/// The official model a compaction of a non-official routed model goes to.
std::optional<std::string> choose_compaction_official_model(const app_config::Provider& provider);

/// The report's info line.
void log_convergence(const ConvergenceReport& report, std::string_view provider_id);
/// The line itself (without logging it).
std::string convergence_log_text(const ConvergenceReport& report, std::string_view provider_id);

}  // namespace larkspan::proxy::model_routing
