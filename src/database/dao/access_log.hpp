// Access log store: one row per request the local proxy received, completed
// when the reply ends, trimmed by age, by count and to a body byte budget.
// Called by the access-log writer and the upkeep on the blocking pool, and by
// the access-log views. Stores bodies as given (the writer redacts them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "database/database.hpp"

namespace larkspan::database::dao::access_log {

/// One access-log row.
struct AccessLogEntry {
  std::int64_t id = 0;  // given by the database; never written
  std::string request_id;
  std::int64_t created_at_ms = 0;
  std::string method;
  std::string path;
  std::optional<std::string> query;
  std::optional<bool> route_matched;
  std::string auth_source;
  std::optional<std::string> rejected_reason;
  std::uint16_t status_code = 0;
  std::uint64_t headers_ms = 0;
  std::optional<std::uint64_t> total_ms;
  std::optional<bool> completed;
  std::optional<std::uint64_t> response_bytes;
  bool is_streaming = false;
  std::optional<std::string> originator;
  std::optional<std::string> user_agent;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> conversation_id;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> request_model;
  std::optional<std::string> outbound_model;
  std::optional<std::string> provider_id;
  std::optional<std::string> provider_name;
  std::optional<std::string> upstream;
  std::optional<std::uint32_t> attempts;
  std::optional<std::string> error_message;
  std::optional<std::string> request_body;  // written by the insert, never read back by the list
  /// Written by the insert when the writer folded the row's completion into it (see
  /// fold_completion); never read back by the list.
  std::optional<std::string> response_body;
  std::optional<std::string> project_dir;
  std::optional<std::string> thread_id;
  std::optional<std::string> thread_opener;
  std::optional<std::string> prompt_excerpt;
  std::optional<std::string> client_headers;
  std::optional<std::uint64_t> request_bytes;
  std::optional<std::string> thread_name;  // not a column; filled by the views
  bool has_request_body = false;           // computed by the list query
  bool has_response_body = false;          // computed by the list query
  bool bodies_pruned = false;
};

/// The completion of a recorded request.
struct AccessLogCompletion {
  std::string request_id;
  std::optional<std::string> response_body;
  std::optional<std::string> error_message;
  std::uint64_t total_ms = 0;
  std::uint64_t response_bytes = 0;
  std::optional<bool> completed;
};

/// The writer's event: a new row or the completion of one.
using AccessLogWrite = std::variant<AccessLogEntry, AccessLogCompletion>;

/// One body-pruning batch.
struct BodyPruneOutcome {
  std::uint64_t rows_cleared = 0;
  std::int64_t bytes_freed = 0;
  bool still_over_budget = false;
};

/// The 37 columns the access-log list selects, in the order read_access_log_row reads them.
inline constexpr std::string_view kAccessLogListColumns =
    "id, request_id, created_at_ms, method, path, query, route_matched, auth_source, rejected_reason, "
    "status_code, "
    "headers_ms, total_ms, completed, response_bytes, is_streaming, originator, user_agent, session_id, "
    "turn_id, "
    "conversation_id, content_length, request_model, outbound_model, provider_id, provider_name, upstream, "
    "attempts, "
    "error_message, request_body IS NOT NULL, response_body IS NOT NULL, project_dir, thread_id, "
    "thread_opener, "
    "prompt_excerpt, client_headers, bodies_pruned, request_bytes";

/// Gives a row not yet written what its completion would give it once written (the body the
/// completion stores, its error text unless it has none, its times, bytes and outcome):
/// one insert in place of an insert and an update.
void fold_completion(AccessLogEntry& entry, AccessLogCompletion completion);

AppResult<void> write_access_log_event(Database& db, const AccessLogWrite& event);
/// Writes the events in order in one transaction (a single event without one);
/// one result per event.
std::vector<AppResult<void>> write_access_log_events(Database& db, const std::vector<AccessLogWrite>& events);
AppResult<void> insert_access_log(Database& db, const AccessLogEntry& entry);
AppResult<void> complete_access_log(Database& db, std::string_view request_id, std::uint64_t total_ms,
                                    std::uint64_t response_bytes, std::optional<bool> completed,
                                    const std::optional<std::string>& response_body,
                                    const std::optional<std::string>& error_message);
AppResult<std::uint64_t> prune_access_logs(Database& db, std::int64_t days, std::int64_t keep_rows);
AppResult<BodyPruneOutcome> prune_access_log_bodies(Database& db, std::int64_t budget_bytes,
                                                    std::uint64_t batch_rows);
AppResult<std::int64_t> count_access_logs(Database& db);
AppResult<std::int64_t> get_access_log_body_bytes(Database& db);
/// Unlocked form: the caller holds the lock.
AppResult<std::int64_t> sum_access_log_body_bytes(Connection& conn);
/// None when no row has that id; else (request body, response body).
AppResult<std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>>
get_access_log_bodies(Database& db, std::string_view request_id);
/// Reads one row of a query selecting kAccessLogListColumns.
AppResult<AccessLogEntry> read_access_log_row(const Statement& row);

}  // namespace larkspan::database::dao::access_log
