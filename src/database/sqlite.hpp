// Thin RAII layer over the SQLite C interface: connection, prepared statement,
// transaction, savepoint and online backup. Every failure becomes an
// AppError::database carrying the engine's message; nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/support/app_error.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_backup;
struct sqlite3_value;

namespace larkspan::database {

class Statement;
struct StatementCache;

/// The values SQL passes to one call of a function of the program's own; read
/// without a copy (a text is valid for the call only).
class FunctionArgs {
 public:
  FunctionArgs(int count, sqlite3_value** values) : count_(count), values_(values) {}
  int size() const { return count_; }
  /// An integer, none for NULL; another type is an error.
  AppResult<std::optional<std::int64_t>> opt_int(int index) const;
  /// A text, none for NULL; another type is an error.
  AppResult<std::optional<std::string_view>> opt_view(int index) const;
  /// A real or an integer as floating point, none for NULL; another type is an error.
  AppResult<std::optional<double>> opt_real(int index) const;

 private:
  AppError type_error(int index) const;
  int count_;
  sqlite3_value** values_;
};

/// A function SQL calls once per row of a statement; an error it returns ends
/// the statement with the error's text.
using RowFunction = std::function<AppResult<void>(const FunctionArgs&)>;

/// A row function of a connection (never kept past the connection's life):
/// SQL calls it while the handle lives; once
/// the handle is gone the name stays registered (so no prepared statement is
/// expired) but a call fails. Lets a caller fold a long scan's rows as the
/// engine produces them, with no result row handed out per table row.
class ScopedFunction {
 public:
  ScopedFunction() = default;
  ~ScopedFunction();
  ScopedFunction(ScopedFunction&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  ScopedFunction& operator=(ScopedFunction&& other) noexcept;
  ScopedFunction(const ScopedFunction&) = delete;
  ScopedFunction& operator=(const ScopedFunction&) = delete;

 private:
  friend class Connection;
  explicit ScopedFunction(RowFunction* slot) : slot_(slot) {}
  RowFunction* slot_ = nullptr;  // owned by the engine, for the connection's life
};

/// One open SQLite connection; closed when destroyed.
class Connection {
 public:
  /// Read-write, created when missing, URI names accepted, no engine mutex
  /// (callers serialise access). Registers the helper SQL functions.
  static AppResult<Connection> open(const std::filesystem::path& path);
  /// Read-only, never creates the file (other programs' databases). Only a regular file is
  /// opened, and only when none of its side files ("-wal", "-shm", "-journal") is a pipe, a
  /// device or a folder: looked at without blocking first, since the engine opens what it is
  /// given and would wait for a pipe's writer. Anything else is an error naming the path.
  static AppResult<Connection> open_read_only(const std::filesystem::path& path);
  /// Read-write, never creates the file, with the same checks (another program's database
  /// that is vacuumed).
  static AppResult<Connection> open_existing(const std::filesystem::path& path);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  /// The engine's message for the last failure on this connection.
  std::string last_error() const;

  /// Runs one or more statements without results.
  AppResult<void> exec(std::string_view sql);
  /// A statement of `sql`. Statements are kept prepared for the next use of the same text
  /// (reset and unbound when handed back), so the same query costs no parse the next time.
  AppResult<Statement> prepare(std::string_view sql);

  /// Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  AppResult<void> set_busy_timeout(int milliseconds);

  /// Makes `fn` the SQL function `name` of `arity` arguments (usable in
  /// top-level statements only, never from a trigger or view) while the handle
  /// lives. A name is registered on first use and kept for the connection.
  AppResult<ScopedFunction> define_row_function(std::string name, int arity, RowFunction fn);

  /// Runs a statement that yields one value in its first column (pragmas, counts).
  AppResult<std::int64_t> query_int(std::string_view sql);
  AppResult<std::string> query_text(std::string_view sql);

 private:
  explicit Connection(sqlite3* db);
  static AppResult<Connection> open_with(const std::filesystem::path& path, int flags);
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> statements_;
  std::unordered_map<std::string, RowFunction*> row_functions_;  // by "name/arity"
};

/// A prepared statement; finalised when destroyed.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...).
  AppResult<void> bind_null(int index);
  AppResult<void> bind(int index, std::int64_t value);
  AppResult<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  AppResult<void> bind(int index, bool value) {
    return bind(index, static_cast<std::int64_t>(value ? 1 : 0));
  }
  AppResult<void> bind(int index, double value);
  AppResult<void> bind(int index, std::string_view value);
  AppResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  AppResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  template <typename T>
  AppResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }

  /// Binds every argument in order from ?1 on.
  template <typename... Args>
  AppResult<void> bind_all(const Args&... args) {
    return bind_in_order([this](int index, const auto& value) { return bind(index, value); }, args...);
  }

  /// Binds every argument in order from ?1 on; texts are not copied. Every text (a string,
  /// a view, or an optional of either) must stay alive and unchanged until the statement has
  /// run or was handed back: bind only named values the caller keeps, never a temporary.
  template <typename... Args>
  AppResult<void> bind_all_borrowed(const Args&... args) {
    return bind_in_order([this](int index, const auto& value) { return bind_borrowed(index, value); },
                         args...);
  }

  /// Steps once: true when a row is ready, false when the statement is done.
  AppResult<bool> step();
  /// Steps through every row, calling `on_row` (which reads the row's columns and returns
  /// AppResult<void>) on each; stops at the first failure of a step or of `on_row`.
  template <typename OnRow>
  AppResult<void> each_row(OnRow on_row) {
    for (;;) {
      auto row = step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) return {};
      if (auto ok = on_row(); !ok) return ok;
    }
  }
  /// Steps to the end, ignoring rows; returns the rows changed.
  AppResult<std::int64_t> run();
  AppResult<void> reset();

  int column_count() const;
  std::string column_name(int index) const;
  bool column_is_null(int index) const;

  // Column readers by position (0-based). A value of another SQL type fails
  // with the column-type error; a position beyond the row with the index error.
  AppResult<std::int64_t> column_int(int index) const;
  AppResult<std::optional<std::int64_t>> column_opt_int(int index) const;
  /// Optional integer that must not be negative.
  AppResult<std::optional<std::uint64_t>> column_opt_count(int index) const;
  AppResult<std::string> column_text(int index) const;
  AppResult<std::optional<std::string>> column_opt_text(int index) const;
  /// A text without a copy: valid until the next step, reset or column read of the statement.
  AppResult<std::optional<std::string_view>> column_opt_view(int index) const;
  AppResult<bool> column_bool(int index) const;
  /// A real, or an integer converted to floating point.
  AppResult<double> column_real(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::weak_ptr<StatementCache> home = {})
      : db_(db), stmt_(stmt), home_(std::move(home)) {}
  void release();
  /// Binds each argument with `bind_one` from ?1 on, stopping at the first failure.
  template <typename Bind, typename... Args>
  AppResult<void> bind_in_order(Bind bind_one, const Args&... args) {
    int index = 0;
    AppResult<void> result;
    ((result = result ? bind_one(++index, args) : result), ...);
    return result;
  }
  /// A text bound without a copy (see bind_all_borrowed); other values as bind does.
  AppResult<void> bind_borrowed(int index, std::string_view value);
  AppResult<void> bind_borrowed(int index, const std::string& value) {
    return bind_borrowed(index, std::string_view(value));
  }
  template <typename T>
  AppResult<void> bind_borrowed(int index, const T& value) {
    return bind(index, value);
  }
  template <typename T>
  AppResult<void> bind_borrowed(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind_borrowed(index, *value);
  }
  AppResult<void> check_bind(int rc) const;
  AppResult<void> check_index(int index) const;
  AppError type_error(int index) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::weak_ptr<StatementCache> home_;  // the connection's cache it returns to, if any
};

/// BEGIN (deferred) ... COMMIT; rolled back when dropped uncommitted. Begun while the
/// connection is already inside a transaction (a grouped batch of writes), it is a savepoint
/// of that transaction instead: its commit releases it, dropping it undoes only its own part.
class Transaction {
 public:
  static AppResult<Transaction> begin(Connection& conn);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  AppResult<void> commit();

 private:
  Transaction(Connection* conn, bool nested) : conn_(conn), nested_(nested) {}
  Connection* conn_ = nullptr;
  bool nested_ = false;
};

/// SAVEPOINT name ... RELEASE; rolled back to and released when dropped
/// unreleased. The name is a code constant.
class Savepoint {
 public:
  static AppResult<Savepoint> begin(Connection& conn, std::string_view name);
  ~Savepoint();
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;

  AppResult<void> release();
  /// ROLLBACK TO and RELEASE, ignoring their failures.
  void rollback();

 private:
  Savepoint(Connection* conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  Connection* conn_ = nullptr;
  std::string name_;
};

/// An online backup from the "main" schema of one connection to another.
class OnlineBackup {
 public:
  enum class StepResult { Done, More, Busy, Locked };

  static AppResult<OnlineBackup> start(Connection& destination, Connection& source);
  ~OnlineBackup();
  OnlineBackup(OnlineBackup&& other) noexcept;
  OnlineBackup& operator=(OnlineBackup&&) = delete;
  OnlineBackup(const OnlineBackup&) = delete;

  /// Copies up to `pages` pages (-1: all). A hard failure is an error.
  AppResult<StepResult> step(int pages);
  /// Finishes the backup (also done when dropped).
  void finish();

  static std::string_view state_name(StepResult result);

 private:
  OnlineBackup(sqlite3_backup* backup, Connection* destination)
      : backup_(backup), destination_(destination) {}
  sqlite3_backup* backup_ = nullptr;
  Connection* destination_ = nullptr;
};

}  // namespace larkspan::database
