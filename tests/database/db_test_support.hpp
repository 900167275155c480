// Shared helpers of the database tests: a temporary home with its database
// path, a raw connection for setting up and inspecting files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/database.hpp"
#include "support/temp_home.hpp"

namespace larkspan::database::testing {

class DbTest : public ::testing::Test {
 protected:
  larkspan::testing::TempHome home;
  std::filesystem::path db_path() const { return home.data_dir() / "lk-dev.db"; }
  std::filesystem::path backups_dir() const { return home.data_dir() / "backups"; }

  std::shared_ptr<Database> open() {
    auto db = open_database_at(db_path());
    // A failure is recorded but does not stop the test, because the ASSERT_ macros need a function
    // returning void; the caller then gets a null pointer.
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
    return db ? *db : nullptr;
  }

  /// A raw connection to the database file (not the handle).
  Connection raw() {
    // A test may call this before open(). SQLite creates a missing file but not a missing folder.
    std::filesystem::create_directories(db_path().parent_path());
    auto c = Connection::open(db_path());
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
};

inline std::int64_t query_int(Connection& c, const std::string& sql) {
  auto v = c.query_int(sql);
  EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().message);
  // The failure is already recorded by now; -1 cannot be mistaken for a row count.
  return v.value_or(-1);
}

inline std::string query_text(Connection& c, const std::string& sql) {
  auto v = c.query_text(sql);
  EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().message);
  return v.value_or("<error>");
}

inline std::int64_t query_int(Database& db, const std::string& sql) {
  // Held for this one query. A test that keeps its own lock uses the Connection overload instead.
  auto lock = db.lock();
  return query_int(lock.conn(), sql);
}

inline std::string query_text(Database& db, const std::string& sql) {
  auto lock = db.lock();
  return query_text(lock.conn(), sql);
}

inline void exec(Connection& c, const std::string& sql) {
  // A fatal failure leaves this helper but not its caller, so the test runs on after a failed
  // statement.
  auto ok = c.exec(sql);
  ASSERT_TRUE(ok.has_value()) << sql << ": " << (ok ? "" : ok.error().message);
}

inline void exec(Database& db, const std::string& sql) {
  auto lock = db.lock();
  exec(lock.conn(), sql);
}

}  // namespace larkspan::database::testing
