// Responses requests to Anthropic Messages requests: model, one system text,
// messages repaired so the upstream accepts them, output-token limit, thinking
// settings from the reasoning effort and the model, sampling, stream flag,
// tools and tool choice. Called by the upstream attempt for Anthropic providers;
// returns the body and the request's tool table (the reply converters need it),
// or an invalid-request error. Keeps no state; drops every field it does not name.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "proxy/convert/tool_call_items.hpp"
#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::anthropic {

/// A converted request: the Messages body and the tools it declared.
struct AnthropicRequest {
  boost::json::value body;
  convert::ChatToolTable tools;
};

/// Converts a Responses body; `default_max_tokens` stands in for an unusable `max_output_tokens`.
ProxyResult<AnthropicRequest> anthropic_request_from_responses(boost::json::value request,
                                                               std::uint64_t default_max_tokens);

/// The `output_config` effort of a reasoning effort word for a model.
std::optional<std::string_view> output_config_effort(std::string_view effort, std::string_view model);

}  // namespace larkspan::proxy::anthropic
