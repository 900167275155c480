// The reasoning style of a Chat Completions provider: the style configured for
// it, or one derived from its name, base URL and the requested model (the
// vendors switch and size reasoning in incompatible ways). Called by the Chat
// conversion of one attempt. Pure reads of the record; never fails.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::upstream {

/// The style for one request to one provider; none when no vendor rule applies.
std::optional<app_config::CodexChatReasoningConfig> chat_reasoning_style(const app_config::Provider& provider,
                                                                         const boost::json::value& request);
/// The same with the provider's `written_base_url` read already (its config text parsed once).
std::optional<app_config::CodexChatReasoningConfig> chat_reasoning_style(const app_config::Provider& provider,
                                                                         const boost::json::value& request,
                                                                         std::string_view written_base_url);

/// The base URL as the provider's settings write it ("base_url", "baseURL", else the model
/// provider's of its config text), unchecked; empty when none is written.
std::string written_base_url(const app_config::Provider& provider);

}  // namespace larkspan::proxy::upstream
