// The reasoning style of a Chat Completions provider: the style configured for
// it, or one derived from its name, base URL and the requested model (the
// vendors switch and size reasoning in incompatible ways). Called by the Chat
// conversion of one attempt. Pure reads of the record; never fails.
#pragma once

#include <boost/json/value.hpp>
#include <optional>

#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::upstream {

/// The style for one request to one provider; none when no vendor rule applies.
std::optional<app_config::CodexChatReasoningConfig> chat_reasoning_style(const app_config::Provider& provider,
                                                                         const boost::json::value& request);

}  // namespace larkspan::proxy::upstream
