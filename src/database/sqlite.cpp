/*
 * Wraps the SQLite C interface in owning objects and turns its result codes into AppError results.
 * A Connection opens the database and prepares Statements; a Statement is bound, stepped and read,
 * and on destruction goes back to the connection's cache or is finalised. Transaction and
 * Savepoint undo their work when they are destroyed without a successful commit or release, and
 * OnlineBackup finishes its copy handle in the same way. Two thread-local values, a lock wait and
 * the innermost RefusalWatch, let a scope affect or observe the database calls of its own thread
 * without passing anything through them.
 */
#include "database/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/config/files.hpp"
#include "database/change_watch.hpp"

namespace larkspan::database {

namespace {

// Prefers the handle's detailed message and falls back to the general text for the code. The
// handle keeps only the message of its latest call, so this has to run before anything else uses
// the connection.
std::string engine_message(sqlite3* db, int rc) {
  if (db != nullptr) {
    const char* m = sqlite3_errmsg(db);
    if (m != nullptr && *m != '\0') return m;
  }
  return sqlite3_errstr(rc);
}

// octet_length(X): the byte length of X as stored (text or blob), NULL for
// NULL, the length of the text form for numbers. Debian's SQLite predates the
// built-in function of the same name.
void octet_length_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  if (sqlite3_value_type(argv[0]) == SQLITE_BLOB) {
    sqlite3_result_int64(ctx, sqlite3_value_bytes(argv[0]));
    return;
  }
  // Called for its effect: it turns a number into its text form, whose bytes are then counted. The
  // integer 1234 gives 4.
  sqlite3_value_text(argv[0]);
  sqlite3_result_int64(ctx, sqlite3_value_bytes(argv[0]));
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

/// Refuses a database that is not a regular file, or whose side files are not: the engine opens
/// them with a blocking open(), which waits for a writer when one is a pipe. The file is opened
/// without blocking and looked at with fstat; a side file, opened only when it exists, is looked
/// at with stat (which never blocks). A missing file is left to the engine's own error.
AppResult<void> require_regular_files(const std::filesystem::path& path) {
  if (auto opened = files::open_for_reading(path, std::numeric_limits<std::uint64_t>::max()); !opened) {
    // Success here only means that there is nothing to inspect; the open that follows reports the
    // missing file.
    if (opened.error().fault == files::ReadFault::Missing) return {};
    return fail(AppError::database(opened.error().message()));
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path side = path;
    side += suffix;
    struct stat info {};
    // A failed stat counts as "no side file" and passes. Because stat follows symbolic links, a
    // link to a regular file passes too.
    if (::stat(side.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
      return fail(AppError::database(files::ReadError{files::ReadFault::NotRegular, side, {}}.message()));
  }
  return {};
}

}  // namespace

/// The prepared statements of one connection, by SQL text, for reuse. A statement
/// handed out is marked in use; a second user of the same text meanwhile gets a
/// statement of its own.
struct StatementCache {
  // Nothing is evicted: once this many texts are kept, further ones are prepared for each use and
  // finalised afterwards.
  static constexpr std::size_t kLimit = 128;
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  /// Looks up by the text as given: no copy of a query's text per use.
  struct TextHash {
    using is_transparent = void;
    // Hashes a std::string key and a string_view alike, which lookup by view depends on.
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
  /// The entry of each kept statement (nodes of `entries` never move).
  std::unordered_map<sqlite3_stmt*, Entry*> by_statement;
  bool closed = false;

  /// A kept statement of `sql` not in use, or null.
  sqlite3_stmt* take(std::string_view sql) {
    auto it = entries.find(sql);
    // A text that is in use yields null, so a nested query with the same SQL cannot reset the
    // outer one in the middle of its rows.
    if (it == entries.end() || it->second.in_use) return nullptr;
    it->second.in_use = true;
    return it->second.stmt;
  }
  /// Keeps `stmt` (just prepared from `sql`, now in use) when there is room; false otherwise.
  bool keep(std::string_view sql, sqlite3_stmt* stmt) {
    // The check for a known text covers that nested case: the second statement is refused here and
    // its holder finalises it.
    if (closed || entries.size() >= kLimit || entries.contains(sql)) return false;
    auto [it, added] = entries.emplace(std::string(sql), Entry{stmt, true});
    by_statement.emplace(stmt, &it->second);
    return true;
  }
  /// Takes back a statement handed out; false when it is not kept here (finalise it).
  bool give_back(sqlite3_stmt* stmt) {
    if (closed) return false;
    auto it = by_statement.find(stmt);
    if (it == by_statement.end()) return false;
    // Reset ends the statement's read and so lets go of its locks. It does not clear the bindings,
    // hence the second call, which also drops pointers left by bind_borrowed.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    it->second->in_use = false;
    return true;
  }
  /// Finalises every statement not in use; those in use are finalised by their holders.
  void close() {
    // Set first, so that a statement which comes back later is refused and finalised by its
    // holder.
    closed = true;
    for (auto& [sql, entry] : entries) {
      if (!entry.in_use) sqlite3_finalize(entry.stmt);
    }
    entries.clear();
    by_statement.clear();
  }
};

// ---- Connection -----------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), statements_(std::make_shared<StatementCache>()) {}

// Idle statements go first, then the handle. If some are still held elsewhere, sqlite3_close_v2
// keeps the handle alive until the last one is finalised. The map of row functions is cleared
// because its pointers lead to slots that closing frees. A second call does nothing.
void Connection::close() {
  if (statements_) statements_->close();
  statements_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);  // frees the row functions' slots
  db_ = nullptr;
  row_functions_.clear();
}

AppResult<Connection> Connection::open(const std::filesystem::path& path) {
  // The only way of opening that creates a missing file. The NOMUTEX flag, used by all three,
  // means that two threads must not use one connection at the same time.
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

AppResult<Connection> Connection::open_read_only(const std::filesystem::path& path) {
  if (auto checked = require_regular_files(path); !checked)
    return std::unexpected(std::move(checked.error()));
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

AppResult<Connection> Connection::open_existing(const std::filesystem::path& path) {
  if (auto checked = require_regular_files(path); !checked)
    return std::unexpected(std::move(checked.error()));
  // Without the create flag a missing file is an error instead of a new empty database.
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
}

AppResult<Connection> Connection::open_with(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message is read from it
    // before it is closed.
    std::string message = engine_message(db, rc);
    sqlite3_close_v2(db);
    return fail(AppError::database(std::move(message)));
  }
  // From here on, results carry detail above the low byte, so code that compares with a primary
  // code has to mask it first.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_create_function_v2(db, "octet_length", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                             nullptr, octet_length_fn, nullptr, nullptr, nullptr);
  return Connection(db);
}

// ---- Row functions ----------------------------------------------------------

AppError FunctionArgs::type_error(int index) const {
  return AppError::database(fmt::format("Invalid argument type {} at index: {}",
                                        type_name(sqlite3_value_type(values_[index])), index));
}

// Like its neighbours, it tells SQL NULL (an empty optional) from a wrong type (an error) and does
// not convert: the text "5" is refused. The index is not checked and must be below the argument
// count.
AppResult<std::optional<std::int64_t>> FunctionArgs::opt_int(int index) const {
  const int type = sqlite3_value_type(values_[index]);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) return fail(type_error(index));
  return std::optional<std::int64_t>(sqlite3_value_int64(values_[index]));
}

AppResult<std::optional<std::string_view>> FunctionArgs::opt_view(int index) const {
  const int type = sqlite3_value_type(values_[index]);
  if (type == SQLITE_NULL) return std::optional<std::string_view>{};
  if (type != SQLITE_TEXT) return fail(type_error(index));
  // The text is fetched before its length, so that the length belongs to the UTF-8 form. The view
  // points into SQLite's memory and must not be kept after the call.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(values_[index]));
  const int n = sqlite3_value_bytes(values_[index]);
  return std::optional<std::string_view>(std::string_view(p ? p : "", static_cast<std::size_t>(n)));
}

AppResult<std::optional<double>> FunctionArgs::opt_real(int index) const {
  const int type = sqlite3_value_type(values_[index]);
  if (type == SQLITE_NULL) return std::optional<double>{};
  // Integers are accepted as well, since a whole number may arrive with that type.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(type_error(index));
  return std::optional<double>(sqlite3_value_double(values_[index]));
}

namespace {

// Bridges SQLite to the callable in the slot. The SQL result is NULL on success, so the function
// serves for what it does with each row and not for a value. Its error becomes the error of the
// running statement.
void call_row_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  const auto& fn = *static_cast<const RowFunction*>(sqlite3_user_data(context));
  if (!fn) {
    sqlite3_result_error(context, "row function called outside its scan", -1);
    return;
  }
  if (auto ok = fn(FunctionArgs(argc, argv)); !ok) {
    const std::string text = ok.error().display();
    sqlite3_result_error(context, text.c_str(), static_cast<int>(text.size()));
    return;
  }
  sqlite3_result_null(context);
}

void drop_row_function(void* fn) { delete static_cast<RowFunction*>(fn); }

}  // namespace

AppResult<ScopedFunction> Connection::define_row_function(std::string name, int arity, RowFunction fn) {
  // SQLite tells functions apart by argument count as well as by name, so "f" with two arguments
  // has the key "f/2".
  const std::string key = name + "/" + std::to_string(arity);
  auto found = row_functions_.find(key);
  // Registration happens once for each key. Later calls refill the same slot, and the function
  // stays known to SQLite while the slot is empty.
  if (found == row_functions_.end()) {
    auto* slot = new RowFunction();
    // SQLite owns the slot from here (on a failure it frees it at once).
    const int rc = sqlite3_create_function_v2(db_, name.c_str(), arity, SQLITE_UTF8 | SQLITE_DIRECTONLY, slot,
                                              call_row_function, nullptr, nullptr, drop_row_function);
    if (rc != SQLITE_OK) return fail(AppError::database(engine_message(db_, rc)));
    found = row_functions_.emplace(key, slot).first;
  }
  // A filled slot belongs to a scan that is still running; replacing its callable would redirect
  // that scan.
  if (*found->second) return fail(AppError::database("the row function " + key + " is in use"));
  *found->second = std::move(fn);
  return ScopedFunction(found->second);
}

// Empties the slot but does not free it, because SQLite owns it. The object must therefore be gone
// before the connection closes.
ScopedFunction::~ScopedFunction() {
  if (slot_ != nullptr) *slot_ = nullptr;
}

ScopedFunction& ScopedFunction::operator=(ScopedFunction&& other) noexcept {
  if (this != &other) {
    if (slot_ != nullptr) *slot_ = nullptr;
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

// The source keeps a null handle, so its destructor closes nothing. Transaction and Savepoint
// store the address of the Connection, so it must not be moved while one of them is active.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statements_(std::move(other.statements_)),
      row_functions_(std::move(other.row_functions_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::move(other.statements_);
    row_functions_ = std::move(other.row_functions_);
  }
  return *this;
}

std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "database is closed"; }

AppResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs terminated text, which a view does not promise. The text may hold several
  // statements; they run in order up to the first failure.
  std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err != nullptr ? std::string(err) : engine_message(db_, rc);
    sqlite3_free(err);
    RefusalWatch::note(rc, message);
    return fail(AppError::database(std::move(message)));
  }
  return {};
}

// Takes a kept statement with the same text if one is idle, otherwise compiles a new one and tries
// to keep it. Only the first statement in `sql` is compiled; text after it is ignored.
AppResult<Statement> Connection::prepare(std::string_view sql) {
  if (statements_) {
    if (sqlite3_stmt* kept = statements_->take(sql)) return Statement(db_, kept, statements_);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(AppError::database(engine_message(db_, rc)));
  }
  // SQL that holds only blanks or comments compiles to a null statement without an error, and that
  // is not cached.
  if (stmt != nullptr && statements_ && statements_->keep(sql, stmt))
    return Statement(db_, stmt, statements_);
  return Statement(db_, stmt);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

namespace {

/// A longer wait set for this thread by LongerBusyWait (negative: none).
thread_local int t_busy_wait_override_ms = -1;
// Start of the current wait, set when SQLite reports the first attempt and compared on the later
// ones.
thread_local std::chrono::steady_clock::time_point t_busy_since;

/// Waits for another connection's lock: short sleeps, growing to 20 ms, until
/// the connection's wait (or this thread's longer one) has passed.
int wait_while_busy(void* configured, int count) {
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) t_busy_since = now;
  const auto usual = static_cast<int>(reinterpret_cast<std::intptr_t>(configured));
  // An override of 0 counts as set and gives up at once; only a negative value leaves the
  // connection's own wait in force.
  const int limit = t_busy_wait_override_ms >= 0 ? t_busy_wait_override_ms : usual;
  if (now - t_busy_since >= std::chrono::milliseconds(limit)) return 0;
  // Sleeps 1 ms, then 2, 3 and so on, reaching 20 ms at count 19. Returning 1 makes SQLite try
  // again; 0 makes the call fail as busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, 1 + count)));
  return 1;
}

}  // namespace

// Remembers the earlier value so that nested scopes restore it in turn. The object has to be
// destroyed on the thread that made it.
LongerBusyWait::LongerBusyWait(int milliseconds) : previous_(t_busy_wait_override_ms) {
  t_busy_wait_override_ms = milliseconds;
}

LongerBusyWait::~LongerBusyWait() { t_busy_wait_override_ms = previous_; }

namespace {
/// The innermost RefusalWatch alive on this thread.
thread_local RefusalWatch* t_refusal_watch = nullptr;
}  // namespace

// Watches form a stack through `previous_`, so they must end in reverse order of creation.
RefusalWatch::RefusalWatch() : previous_(t_refusal_watch) { t_refusal_watch = this; }

RefusalWatch::~RefusalWatch() { t_refusal_watch = previous_; }

void RefusalWatch::note(int result_code, std::string_view message) {
  RefusalWatch* watch = t_refusal_watch;
  // Only the innermost watch hears of a refusal, and it keeps the first one.
  if (watch == nullptr || watch->refusal_) return;
  // Extended result codes are on: the primary code is the low byte.
  const int primary = result_code & 0xff;
  // A full disk, a read-only database or an I/O error counts; a busy lock or a broken constraint
  // does not. For example, the extended code 266 masks to 10, which is SQLITE_IOERR.
  if (primary == SQLITE_FULL || primary == SQLITE_READONLY || primary == SQLITE_IOERR)
    watch->refusal_.emplace(message);
}

AppResult<void> Connection::set_busy_timeout(int milliseconds) {
  // The wait travels inside the pointer argument, so nothing is allocated. Zero or less removes
  // the handler: a locked database then fails at once, and LongerBusyWait has no effect on this
  // connection.
  const int rc = milliseconds > 0
                     ? sqlite3_busy_handler(db_, &wait_while_busy,
                                            reinterpret_cast<void*>(static_cast<std::intptr_t>(milliseconds)))
                     : sqlite3_busy_timeout(db_, 0);
  if (rc != SQLITE_OK) return fail(AppError::database(engine_message(db_, rc)));
  return {};
}

// Reads the first row only and ignores the rest. No row is an error, and so is a first column that
// is NULL or not an integer.
AppResult<std::int64_t> Connection::query_int(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::database("Query returned no rows"));
  return stmt->column_int(0);
}

AppResult<std::string> Connection::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::database("Query returned no rows"));
  return stmt->column_text(0);
}

// ---- Statement ------------------------------------------------------------

void Statement::release() {
  if (stmt_ == nullptr) return;
  auto home = home_.lock();
  // Finalises the statement itself when the cache is gone, closed or does not know it.
  if (!home || !home->give_back(stmt_)) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  home_.reset();
}

Statement::~Statement() { release(); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), home_(std::move(other.home_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
  }
  return *this;
}

AppResult<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  // Reported when the index has no placeholder, such as a third value for a statement with two.
  if (rc == SQLITE_RANGE) {
    return fail(AppError::database(fmt::format("Wrong number of parameters passed to query. Got more than {}",
                                               sqlite3_bind_parameter_count(stmt_))));
  }
  return fail(AppError::database(engine_message(db_, rc)));
}

AppResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }
AppResult<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}
AppResult<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}
// SQLite copies the bytes, so `value` may go away after the call. A view whose data pointer is
// null binds NULL, not empty text.
AppResult<void> Statement::bind(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// SQLite keeps only the pointer. The bytes must stay in place and unchanged until the parameter is
// bound again or the statement is reset or released.
AppResult<void> Statement::bind_borrowed(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

AppResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string message = engine_message(db_, rc);
  RefusalWatch::note(rc, message);
  return fail(AppError::database(std::move(message)));
}

// Steps to the end and discards any rows. The count is that of the connection's latest INSERT,
// UPDATE or DELETE, so it says nothing useful after a SELECT.
AppResult<std::int64_t> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) break;
  }
  return sqlite3_changes64(db_);
}

AppResult<void> Statement::reset() {
  // The result is ignored because sqlite3_reset repeats the error of the last step, which step()
  // has already returned.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? n : "";
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

// SQLite leaves reads outside the row's columns undefined, so the typed readers check first.
AppResult<void> Statement::check_index(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return fail(AppError::database(fmt::format("Invalid column index: {}", index)));
  }
  return {};
}

AppError Statement::type_error(int index) const {
  return AppError::database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                        type_name(sqlite3_column_type(stmt_, index)), index,
                                        column_name(index)));
}

AppResult<std::int64_t> Statement::column_int(int index) const {
  if (auto ok = check_index(index); !ok) return fail(ok.error());
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return fail(type_error(index));
  return sqlite3_column_int64(stmt_, index);
}

AppResult<std::optional<std::int64_t>> Statement::column_opt_int(int index) const {
  if (auto ok = check_index(index); !ok) return fail(ok.error());
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) return fail(type_error(index));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

AppResult<std::optional<std::uint64_t>> Statement::column_opt_count(int index) const {
  auto v = column_opt_int(index);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<std::uint64_t>{};
  // Keeps a negative value from turning into a huge unsigned one: -1 is reported as out of range.
  if (**v < 0) {
    return fail(AppError::database(fmt::format("Integer {} out of range at index {}", **v, index)));
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**v));
}

AppResult<std::string> Statement::column_text(int index) const {
  if (auto ok = check_index(index); !ok) return fail(ok.error());
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return fail(type_error(index));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // With the explicit length, text that contains zero bytes is returned whole.
  const int n = sqlite3_column_bytes(stmt_, index);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

AppResult<std::optional<std::string>> Statement::column_opt_text(int index) const {
  if (auto ok = check_index(index); !ok) return fail(ok.error());
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = column_text(index);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

// Avoids the copy made by column_opt_text. The view holds only until the statement is stepped,
// reset or released.
AppResult<std::optional<std::string_view>> Statement::column_opt_view(int index) const {
  if (auto ok = check_index(index); !ok) return fail(ok.error());
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return std::optional<std::string_view>{};
  if (type != SQLITE_TEXT) return fail(type_error(index));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  return std::optional<std::string_view>(std::string_view(p ? p : "", static_cast<std::size_t>(n)));
}

AppResult<bool> Statement::column_bool(int index) const {
  auto v = column_int(index);
  if (!v) return fail(v.error());
  return *v != 0;
}

AppResult<double> Statement::column_real(int index) const {
  if (auto ok = check_index(index); !ok) return fail(ok.error());
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, index);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return fail(type_error(index));
}

// ---- Transaction ------------------------------------------------------------

namespace {
constexpr std::string_view kNestedSavepoint = "lk_nested_transaction";
}  // namespace

AppResult<Transaction> Transaction::begin(Connection& conn) {
  // Autocommit is off while a transaction is open, and SQLite does not allow a second BEGIN inside
  // it, so a savepoint takes its place. Deeper levels reuse the same name, which works because
  // SQLite resolves it to the most recent one.
  if (sqlite3_get_autocommit(conn.raw()) == 0) {
    if (auto ok = conn.exec(fmt::format("SAVEPOINT {}", kNestedSavepoint)); !ok) return fail(ok.error());
    return Transaction(&conn, true);
  }
  if (auto ok = conn.exec("BEGIN DEFERRED"); !ok) return fail(ok.error());
  return Transaction(&conn, false);
}

// ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow. Errors
// are dropped, as a destructor cannot return them.
Transaction::~Transaction() {
  if (conn_ == nullptr) return;
  if (nested_) {
    (void)conn_->exec(fmt::format("ROLLBACK TO {}", kNestedSavepoint));
    (void)conn_->exec(fmt::format("RELEASE {}", kNestedSavepoint));
  } else {
    (void)conn_->exec("ROLLBACK");
  }
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_), nested_(other.nested_) {
  other.conn_ = nullptr;
}

AppResult<void> Transaction::commit() {
  Connection* conn = conn_;
  auto ok = nested_ ? conn->exec(fmt::format("RELEASE {}", kNestedSavepoint)) : conn->exec("COMMIT");
  // Cleared only on success, so that a failed commit is still rolled back by the destructor. Do
  // not call commit() again after it has succeeded: it uses `conn_` unchecked.
  if (ok) conn_ = nullptr;
  return ok;
}

// ---- Savepoint --------------------------------------------------------------

AppResult<Savepoint> Savepoint::begin(Connection& conn, std::string_view name) {
  // `name` goes into the SQL text as it is and must be a plain identifier.
  if (auto ok = conn.exec(fmt::format("SAVEPOINT {};", name)); !ok) return fail(ok.error());
  return Savepoint(&conn, std::string(name));
}

Savepoint::~Savepoint() { rollback(); }

Savepoint::Savepoint(Savepoint&& other) noexcept : conn_(other.conn_), name_(std::move(other.name_)) {
  other.conn_ = nullptr;
}

AppResult<void> Savepoint::release() {
  auto ok = conn_->exec(fmt::format("RELEASE {};", name_));
  if (ok) conn_ = nullptr;
  return ok;
}

// May be called early; the destructor then finds a null connection and does nothing.
void Savepoint::rollback() {
  if (conn_ == nullptr) return;
  (void)conn_->exec(fmt::format("ROLLBACK TO {};", name_));
  (void)conn_->exec(fmt::format("RELEASE {};", name_));
  conn_ = nullptr;
}

// ---- OnlineBackup -------------------------------------------------------------

AppResult<OnlineBackup> OnlineBackup::start(Connection& destination, Connection& source) {
  // Copies from `source` to `destination`, and SQLite reports a failed start on the destination.
  // Both connections must stay open until the backup is finished.
  sqlite3_backup* b = sqlite3_backup_init(destination.raw(), "main", source.raw(), "main");
  if (b == nullptr) return fail(AppError::database(destination.last_error()));
  return OnlineBackup(b, &destination);
}

OnlineBackup::~OnlineBackup() { finish(); }

OnlineBackup::OnlineBackup(OnlineBackup&& other) noexcept
    : backup_(other.backup_), destination_(other.destination_) {
  other.backup_ = nullptr;
}

AppResult<OnlineBackup::StepResult> OnlineBackup::step(int pages) {
  const int rc = sqlite3_backup_step(backup_, pages);
  // Masked because extended codes are on. Busy and Locked are results and not errors: the backup
  // stays valid and the same step can be tried again. A negative page count copies all that is
  // left.
  switch (rc & 0xff) {
    case SQLITE_DONE:
      return StepResult::Done;
    case SQLITE_OK:
      return StepResult::More;
    case SQLITE_BUSY:
      return StepResult::Busy;
    case SQLITE_LOCKED:
      return StepResult::Locked;
    default:
      return fail(AppError::database(engine_message(destination_->raw(), rc)));
  }
}

// Safe to repeat. Finishing before step() has returned Done abandons the copy, and SQLite rolls
// back what was written to the destination.
void OnlineBackup::finish() {
  if (backup_ != nullptr) {
    sqlite3_backup_finish(backup_);
    backup_ = nullptr;
  }
}

std::string_view OnlineBackup::state_name(StepResult result) {
  switch (result) {
    case StepResult::Done:
      return "Done";
    case StepResult::More:
      return "More";
    case StepResult::Busy:
      return "Busy";
    case StepResult::Locked:
      return "Locked";
  }
  return "Unknown";
}

}  // namespace larkspan::database
