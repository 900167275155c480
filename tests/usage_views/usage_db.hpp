// A real database file under a temporary home and a row writer for the usage
// and access-log tables (bound values only), shared by the usage view tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "database/database.hpp"
#include "support/temp_home.hpp"

namespace larkspan::testing {

// The defaults describe a proxy request that ended with status 200 and used no tokens or money, so
// a test names just the fields it is about. Designated initializers must follow the declaration
// order used here. A created_at left at 0 is the epoch, far outside a window such as the last 24
// hours.
struct UsageRow {
  std::string request_id;
  std::string provider_id = "p1";
  std::string app_type = "codex";
  std::string model = "m1";
  std::optional<std::string> request_model{};
  std::optional<std::string> pricing_model{};
  std::int64_t input = 0, output = 0, cache_read = 0, cache_creation = 0, semantics = 0;
  std::string total_cost = "0";
  std::string multiplier = "1.0";
  std::int64_t status = 200;
  std::optional<std::string> error{};
  std::int64_t created_at = 0;
  std::string source = "proxy";
  std::optional<std::string> thread_id{};
  std::optional<std::string> turn_id{};
  std::optional<std::string> project_dir{};
};

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class UsageDb : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null db.
  void SetUp() override {
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
  }
  void exec(const std::string& sql) {
    auto lock = db->lock();
    auto r = lock->exec(sql);
    ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
  }
  // A failed query gives -1, which no row count can equal, so a comparison with the expected count
  // fails.
  std::int64_t count(const std::string& sql) {
    auto lock = db->lock();
    return lock->query_int(sql).value_or(-1);
  }
  // The error text is returned in place of the value, so it shows up in the failed comparison.
  std::string text(const std::string& sql) {
    auto lock = db->lock();
    auto v = lock->query_text(sql);
    return v ? *v : "<error: " + v.error().display() + ">";
  }
  void insert(const UsageRow& r) {
    auto lock = db->lock();
    // There are 21 columns but 20 placeholders, because latency_ms is the literal 5. The arguments
    // of bind_all below must keep the order of the remaining columns.
    auto stmt = lock->prepare(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
        "pricing_model, "
        "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, input_token_semantics, "
        "total_cost_usd, cost_multiplier, latency_ms, status_code, error_message, created_at, data_source, "
        "thread_id, turn_id, project_dir) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,5,?,?,?,?,?,?,?)");
    ASSERT_TRUE(stmt) << stmt.error().display();
    auto b = stmt->bind_all(r.request_id, r.provider_id, r.app_type, r.model, r.request_model,
                            r.pricing_model, r.input, r.output, r.cache_read, r.cache_creation, r.semantics,
                            r.total_cost, r.multiplier, r.status, r.error, r.created_at, r.source,
                            r.thread_id, r.turn_id, r.project_dir);
    ASSERT_TRUE(b) << b.error().display();
    auto ran = stmt->run();
    ASSERT_TRUE(ran) << ran.error().display();
  }
  void price(const std::string& id, const std::string& input, const std::string& output = "0",
             const std::string& read = "0", const std::string& creation = "0") {
    auto lock = db->lock();
    // ?1 fills the first two columns with the same id. OR REPLACE lets a test price a model again.
    auto stmt = lock->prepare("INSERT OR REPLACE INTO model_pricing VALUES (?1, ?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_all(id, input, output, read, creation));
    ASSERT_TRUE(stmt->run());
  }

  // Declared before db, so it is destroyed after it: this fixture lets go of the database before
  // the directory holding the file is removed.
  TempHome home;
  std::shared_ptr<database::Database> db;
};

}  // namespace larkspan::testing
