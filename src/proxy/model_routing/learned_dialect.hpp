// A model that turned out to speak the Chat Completions dialect: its entry in the
// connection's model pool goes to Chat with the reason and the time it was learned.
// Called by the forwarder's dialect fallback (on the blocking pool: it writes
// settings.json); never overrules a user who pinned Responses or Anthropic.
#pragma once

#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::proxy::model_routing {

/// Refuses an empty model ("模型 id 不能为空"); the reason is trimmed and cut to 200
/// characters; a model not in the pool joins it with the public catalogue's facts.
/// A failed save: "保存模型目录设置失败: {error}".
AppResult<void> record_learned_dialect(std::string_view provider_id, std::string_view model,
                                       std::string_view reason);

}  // namespace larkspan::proxy::model_routing
