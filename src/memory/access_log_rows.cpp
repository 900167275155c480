#include "memory/access_log_rows.hpp"

#include <fmt/format.h>

namespace larkspan::memory::access_log {

namespace {

std::string failure(std::string_view prefix, const AppError& error) {
  return fmt::format("{}: {}", prefix, error.display());
}

/// Runs a prepared scan and reads its rows with `read_row`.
template <typename ReadRow>
std::expected<std::vector<CitationScanRow>, std::string> scan(database::Statement& statement,
                                                              const ScanErrorTexts& texts, ReadRow read_row) {
  std::vector<CitationScanRow> rows;
  bool first = true;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(failure(first ? texts.query : texts.read, stepped.error()));
    first = false;
    if (!*stepped) break;
    CitationScanRow row;
    if (auto read = read_row(statement, row); !read)
      return std::unexpected(failure(texts.read, read.error()));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::expected<std::vector<CitationScanRow>, std::string> report_rows(const database::Database& db,
                                                                     std::int64_t cursor_ms,
                                                                     std::int64_t limit,
                                                                     const ScanErrorTexts& texts) {
  auto lock = db.lock("lk_dev_lib::codex_memory::citation_report");
  auto statement = lock->prepare(kReportScanSql);
  if (!statement) return std::unexpected(failure(texts.prepare, statement.error()));
  if (auto bound = statement->bind_all(cursor_ms, limit); !bound)
    return std::unexpected(failure(texts.query, bound.error()));
  return scan(*statement, texts, [](database::Statement& s, CitationScanRow& row) -> AppResult<void> {
    auto created = s.column_int(0);
    if (!created) return std::unexpected(created.error());
    auto body = s.column_opt_text(1);
    if (!body) return std::unexpected(body.error());
    row.created_at_ms = *created;
    row.body = std::move(*body).value_or("");
    return {};
  });
}

std::expected<std::vector<CitationScanRow>, std::string> status_rows(const database::Database& db,
                                                                     std::int64_t limit,
                                                                     const ScanErrorTexts& texts) {
  auto lock = db.lock("lk_dev_lib::codex_memory::citations");
  auto statement = lock->prepare(kStatusScanSql);
  if (!statement) return std::unexpected(failure(texts.prepare, statement.error()));
  if (auto bound = statement->bind_all(limit); !bound)
    return std::unexpected(failure(texts.query, bound.error()));
  return scan(*statement, texts, [](database::Statement& s, CitationScanRow& row) -> AppResult<void> {
    auto created = s.column_int(0);
    if (!created) return std::unexpected(created.error());
    auto thread = s.column_opt_text(1);
    if (!thread) return std::unexpected(thread.error());
    auto body = s.column_opt_text(2);
    if (!body) return std::unexpected(body.error());
    row.created_at_ms = *created;
    row.thread_id = std::move(*thread);
    row.body = std::move(*body).value_or("");
    return {};
  });
}

}  // namespace larkspan::memory::access_log
