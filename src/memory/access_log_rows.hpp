// The access-log rows team memory reads: the citation report's scan after a cursor and
// the status's newest citing replies. Each takes the database lock only for its query
// and its rows; failures come back as texts with the caller's prefixes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"

namespace larkspan::memory::access_log {

/// One scanned row: created time, thread (status rows only) and body ("" when NULL).
struct CitationScanRow {
  std::int64_t created_at_ms = 0;
  std::optional<std::string> thread_id;
  std::string body;
};

/// The failure texts of one scan: "{prepare}: {error}", "{query}: {error}", "{read}: {error}".
struct ScanErrorTexts {
  std::string_view prepare;
  std::string_view query;
  std::string_view read;
};

inline constexpr std::string_view kReportScanSql =
    "SELECT created_at_ms, CASE WHEN response_body LIKE '%<oai-mem-citation>%' THEN response_body END FROM "
    "proxy_access_logs WHERE created_at_ms > ?1 ORDER BY created_at_ms ASC LIMIT ?2";
inline constexpr std::string_view kStatusScanSql =
    "SELECT created_at_ms, thread_id, response_body FROM proxy_access_logs WHERE response_body LIKE "
    "'%<oai-mem-citation>%' ORDER BY created_at_ms DESC LIMIT ?1";

/// Rows after `cursor_ms`, oldest first, at most `limit`; bodies without a citation are empty.
std::expected<std::vector<CitationScanRow>, std::string> report_rows(const database::Database& db,
                                                                     std::int64_t cursor_ms,
                                                                     std::int64_t limit,
                                                                     const ScanErrorTexts& texts);
/// The newest `limit` rows whose body holds a citation block, newest first.
std::expected<std::vector<CitationScanRow>, std::string> status_rows(const database::Database& db,
                                                                     std::int64_t limit,
                                                                     const ScanErrorTexts& texts);

}  // namespace larkspan::memory::access_log
