// The thinking optimizer for Anthropic Messages bodies bound for Amazon Bedrock
// providers (thinking settings and beta flags), and the model classification
// the request conversion uses to choose adaptive or budgeted thinking. Called
// by the provider loop and the request conversion; changes only the body it is
// given and never fails.
#pragma once

#include <boost/json/value.hpp>
#include <span>
#include <string>
#include <string_view>

#include "proxy/convert/anthropic/cache_injector.hpp"

namespace larkspan::proxy::thinking_optimizer {

/// Trimmed, ASCII letters lower-cased, every "." and "_" turned into "-".
std::string normalize_model(std::string_view name);
/// True when the normalized name contains one of the adaptive-thinking markers.
bool supports_adaptive_thinking(std::string_view name);
/// True when the normalized name contains one of `markers`.
bool model_matches(std::string_view name, std::span<const std::string_view> markers);

/// Rewrites `thinking`, `output_config` and `anthropic_beta` when the
/// optimizer is switched on.
void optimize_thinking(boost::json::value& body, const cache_injector::Switches& config);
/// Adds one flag to the body's `anthropic_beta` array.
void add_beta(boost::json::value& body, std::string_view flag);

}  // namespace larkspan::proxy::thinking_optimizer
