// Access log view: a filtered page of `proxy_access_logs` (newest first, keyset
// by creation time and id), one entry's stored bodies, the storage statistics,
// and the process-wide body-capture switch the access-log writer reads. Called
// by the access-log commands on the blocking pool. Filter values are bound.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "database/dao/access_log.hpp"
#include "database/database.hpp"

namespace larkspan::access_log_view {

/// The process-wide body-capture switch: off at start, set at start-up and by
/// `access_log_capture_save`; read by the access-log recording of each request.
std::atomic<bool>& capture_bodies_flag();

/// The settings row of the switch.
inline constexpr std::string_view kCaptureSettingKey = "access_log_capture_bodies";

/// The body budget the access-log writer keeps.
inline constexpr std::uint64_t kBodyBudgetBytes = 268'435'456;

/// (thread id, window id) found in a stored client-headers text.
std::pair<std::optional<std::string>, std::optional<std::string>> extract_session_ids(
    const std::optional<std::string>& client_headers);

struct AccessLogListQuery {
  std::optional<std::uint32_t> limit{};
  std::optional<std::int64_t> before_created_at_ms{};
  std::optional<std::int64_t> before_id{};
  std::optional<std::string> status{};
  std::optional<std::string> scope{};
  std::optional<std::string> text_query{};
  std::optional<std::int64_t> within_seconds{};
  static constexpr auto schema() {
    using namespace record;
    using Q = AccessLogListQuery;
    return define("AccessLogListQuery", field("limit", &Q::limit),
                  field("beforeCreatedAtMs", &Q::before_created_at_ms), field("beforeId", &Q::before_id),
                  field("status", &Q::status), field("scope", &Q::scope), field("textQuery", &Q::text_query),
                  field("withinSeconds", &Q::within_seconds));
  }
};

struct AccessLogPage {
  std::vector<database::dao::access_log::AccessLogEntry> items;
  bool has_more = false;
};

struct AccessLogBodies {
  std::optional<std::string> request_body;
  std::optional<std::string> response_body;
  static constexpr auto schema() {
    using namespace record;
    return define("AccessLogBodies", field("requestBody", &AccessLogBodies::request_body),
                  field("responseBody", &AccessLogBodies::response_body));
  }
};

struct AccessLogStorageStats {
  std::uint64_t database_bytes = 0;
  std::uint64_t body_bytes = 0;
  std::uint64_t rows = 0;
  std::uint64_t body_budget_bytes = kBodyBudgetBytes;
  static constexpr auto schema() {
    using namespace record;
    using S = AccessLogStorageStats;
    return define("AccessLogStorageStats", field("databaseBytes", &S::database_bytes),
                  field("bodyBytes", &S::body_bytes), field("rows", &S::rows),
                  field("bodyBudgetBytes", &S::body_budget_bytes));
  }
};

/// The JSON form of an entry and of a page.
boost::json::value entry_json(const database::dao::access_log::AccessLogEntry& e);
boost::json::value page_json(const AccessLogPage& page);

/// One page; the statement and its values, exposed for tests and benchmarks.
AppResult<AccessLogPage> list_access_logs(database::Database& db, const AccessLogListQuery& query);
AppResult<AccessLogBodies> read_access_log_bodies(database::Database& db, std::string_view request_id);

/// Sizes of the database file and its "-wal" and "-shm" files (missing files count 0).
std::uint64_t database_file_bytes(const std::filesystem::path& db_path);

/// The statistics; the failure text is the command's.
AppResult<AccessLogStorageStats> storage_stats(database::Database& db, const std::filesystem::path& db_path);

}  // namespace larkspan::access_log_view
