// A real database with access-log rows for the citation scans.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "database/database.hpp"
#include "support/temp_home.hpp"

namespace larkspan::memory::testing {

/// Opens the database of the temporary home.
inline std::shared_ptr<database::Database> open_test_database(const larkspan::testing::TempHome& home) {
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  EXPECT_TRUE(db) << (db ? "" : db.error().display());
  return db ? *db : nullptr;
}

/// Inserts access-log rows in one transaction: created time, thread and body for each.
struct AccessRow {
  std::int64_t created_at_ms;
  std::optional<std::string> thread_id;
  std::optional<std::string> body;
};
inline void insert_rows(database::Database& db, const std::vector<AccessRow>& rows) {
  static std::int64_t next_id = 0;
  auto lock = db.lock();
  ASSERT_TRUE(lock->exec("BEGIN"));
  for (const auto& row : rows) {
    auto statement = lock->prepare(
        "INSERT INTO proxy_access_logs (request_id, created_at_ms, method, path, auth_source, status_code, "
        "headers_ms, "
        "thread_id, response_body) VALUES (?1, ?2, 'POST', '/v1/responses', 'route', 200, 1, ?3, ?4)");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(
        statement->bind_all(fmt::format("req-{}", ++next_id), row.created_at_ms, row.thread_id, row.body));
    ASSERT_TRUE(statement->run());
  }
  ASSERT_TRUE(lock->exec("COMMIT"));
}

}  // namespace larkspan::memory::testing
