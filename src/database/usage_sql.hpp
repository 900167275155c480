// The SQL pieces from which usage figures are built: the fresh-input
// expression and the session de-duplication condition. Code constants only;
// the alias is one of the fixed aliases below, never caller text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspan::database::usage_sql {

/// Input tokens without cached tokens, for the rows under `alias` ("l" or "old").
std::string fresh_input_tokens_sql(std::string_view alias);

/// How far apart (seconds of `created_at`) a session-log row and the proxy row
/// that already records it may lie.
inline constexpr std::int64_t kSessionDedupWindowSeconds = 600;

/// False exactly for a session-log row that a successful proxy row already
/// records (rows under the alias "l"). Only rows whose `data_source` is not
/// 'proxy' can be false, and only proxy rows count as the record.
std::string session_dedup_sql();

}  // namespace larkspan::database::usage_sql
