/*
 * Builds two SQL fragments for usage queries: one takes cached tokens out of a row's input count,
 * the other drops session rows that a proxy row already covers. Both are spliced into a larger
 * statement, which must define the alias they refer to.
 */
#include "database/usage_sql.hpp"

#include <fmt/format.h>

namespace larkspan::database::usage_sql {

// For a codex row with 1000 input, 600 cache-read and 100 cache-creation tokens, semantics 2 gives
// 1000, semantics 1 gives 300 and semantics 0 gives 400. When the input is smaller than what would
// be subtracted, ELSE returns it unchanged, so the subtraction never goes below zero.
std::string fresh_input_tokens_sql(std::string_view alias) {
  // Only the fixed aliases of this program's queries are accepted.
  const std::string_view a = (alias == "old") ? "old" : "l";
  return fmt::format(
      "CASE WHEN {0}.input_token_semantics = 2 THEN {0}.input_tokens WHEN {0}.app_type IN ('codex', "
      "'gemini', "
      "'grokbuild') AND {0}.input_token_semantics = 1 AND {0}.input_tokens >= ({0}.cache_read_tokens + "
      "{0}.cache_creation_tokens) THEN ({0}.input_tokens - {0}.cache_read_tokens - "
      "{0}.cache_creation_tokens) WHEN "
      "{0}.app_type IN ('codex', 'gemini', 'grokbuild') AND {0}.input_token_semantics = 0 AND "
      "{0}.input_tokens >= "
      "{0}.cache_read_tokens THEN ({0}.input_tokens - {0}.cache_read_tokens) ELSE {0}.input_tokens END",
      a);
}

// A NULL data_source counts as 'proxy', so such a row is kept. Token counts must agree, but an
// empty thread_id or the model 'unknown' on either side matches anything. With a window of 600, a
// session row created at 10000 can match proxy rows from 9400 to 10600, both ends included.
std::string session_dedup_sql() {
  return fmt::format(
      "NOT ( COALESCE(l.data_source, 'proxy') IN ('session_log', 'codex_session', 'gemini_session', "
      "'opencode_session') AND EXISTS ( SELECT 1 FROM proxy_request_logs proxy_dedup WHERE "
      "COALESCE(proxy_dedup.data_source, 'proxy') = 'proxy' AND proxy_dedup.app_type IN (l.app_type, CASE "
      "WHEN "
      "l.app_type = 'claude' THEN 'claude-desktop' ELSE l.app_type END) AND "
      "(NULLIF(proxy_dedup.thread_id, '') IS "
      "NULL OR NULLIF(l.thread_id, '') IS NULL OR proxy_dedup.thread_id = l.thread_id) AND "
      "proxy_dedup.status_code "
      ">= 200 AND proxy_dedup.status_code < 300 AND proxy_dedup.input_tokens = l.input_tokens AND "
      "proxy_dedup.output_tokens = l.output_tokens AND proxy_dedup.cache_read_tokens = "
      "l.cache_read_tokens AND ( "
      "proxy_dedup.cache_creation_tokens = l.cache_creation_tokens OR ( l.cache_creation_tokens = 0 AND "
      "COALESCE(l.data_source, 'proxy') IN ('codex_session', 'gemini_session', 'opencode_session') ) ) "
      "AND "
      "proxy_dedup.created_at BETWEEN l.created_at - {0} AND l.created_at + {0} AND ( "
      "LOWER(proxy_dedup.model) = "
      "LOWER(l.model) OR LOWER(proxy_dedup.model) = 'unknown' OR LOWER(l.model) = 'unknown' ) ) )",
      kSessionDedupWindowSeconds);
}

}  // namespace larkspan::database::usage_sql
