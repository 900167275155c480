/*
 * Stores one row per proxied request in proxy_access_logs, fills in its outcome later, and keeps
 * the table within limits of age, row count and body size. A request arrives as an entry that is
 * inserted and a completion that updates the row with the same request id, so the entry has to be
 * written first. The row helpers work on a connection and leave locking to their callers, which
 * lets a batch write many events under one lock and one commit. Bodies can be cleared while their
 * row stays; the bodies_pruned mark then keeps a late completion from putting a body back. Errors
 * pass up with a line added that names the failed operation.
 */
#include "database/dao/access_log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <vector>

namespace larkspan::database::dao::access_log {

namespace {

constexpr std::string_view kTarget = "lk_dev_lib::database::dao::access_log";
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// SQLite integers are signed 64-bit, so a plain cast of 2^63 or more would be stored as a negative
// number. Such values are stored as the largest signed one instead.
std::int64_t clamp_u64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
}

// Keeps "not known" apart from zero: an absent value stays absent and is stored as NULL.
std::optional<std::int64_t> clamp_opt(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  return clamp_u64(*v);
}

AppError prefixed(std::string_view prefix, const AppError& e) {
  return AppError::database(fmt::format("{}\n{}", prefix, e.message));
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Merges a completion into an entry that has not been inserted yet, so that a single insert leaves
// the row that insert_row followed by complete_row would. Any change to the UPDATE in complete_row
// has to be repeated here.
void fold_completion(AccessLogEntry& entry, AccessLogCompletion completion) {
  // As the update would: a new row's bodies are never pruned, and its response body is none.
  entry.total_ms = completion.total_ms;
  entry.response_bytes = completion.response_bytes;
  entry.completed = completion.completed;
  entry.response_body = std::move(completion.response_body);
  // An error already noted in the entry survives a completion without one, as COALESCE(?6,
  // error_message) does in the update.
  if (completion.error_message) entry.error_message = std::move(completion.error_message);
}

AppResult<void> write_access_log_event(Database& db, const AccessLogWrite& event) {
  if (const auto* entry = std::get_if<AccessLogEntry>(&event)) return insert_access_log(db, *entry);
  // Whatever is not an entry must be a completion; std::get throws if the variant holds anything
  // else.
  const auto& c = std::get<AccessLogCompletion>(event);
  return complete_access_log(db, c.request_id, c.total_ms, c.response_bytes, c.completed, c.response_body,
                             c.error_message);
}

namespace {

// The inner lambda returns bare errors from preparing, binding and running, so the prefix is added
// in one place and once. The column list, the 35 placeholders and the bound values must stay in
// the same order, since values are matched by position alone.
AppResult<void> insert_row(Connection& conn, const AccessLogEntry& e) {
  auto run = [&]() -> AppResult<void> {
    auto stmt = conn.prepare(
        "INSERT INTO proxy_access_logs ( request_id, created_at_ms, method, path, query, route_matched, "
        "auth_source, "
        "rejected_reason, status_code, headers_ms, total_ms, completed, response_bytes, is_streaming, "
        "originator, "
        "user_agent, session_id, turn_id, conversation_id, content_length, request_model, outbound_model, "
        "provider_id, provider_name, upstream, attempts, error_message, request_body, project_dir, "
        "thread_id, "
        "thread_opener, prompt_excerpt, client_headers, request_bytes, response_body ) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, "
        "?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35)");
    if (!stmt) return fail(stmt.error());
    std::optional<std::int64_t> attempts;
    if (e.attempts) attempts = static_cast<std::int64_t>(*e.attempts);
    // The texts are the entry's own, alive until the statement has run: bound without copies.
    if (auto ok = stmt->bind_all_borrowed(
            e.request_id, e.created_at_ms, e.method, e.path, e.query, e.route_matched, e.auth_source,
            e.rejected_reason, static_cast<std::int64_t>(e.status_code), clamp_u64(e.headers_ms),
            clamp_opt(e.total_ms), e.completed, clamp_opt(e.response_bytes), e.is_streaming, e.originator,
            e.user_agent, e.session_id, e.turn_id, e.conversation_id, clamp_opt(e.content_length),
            e.request_model, e.outbound_model, e.provider_id, e.provider_name, e.upstream, attempts,
            e.error_message, e.request_body, e.project_dir, e.thread_id, e.thread_opener, e.prompt_excerpt,
            e.client_headers, clamp_opt(e.request_bytes), e.response_body);
        !ok) {
      return ok;
    }
    if (auto ok = stmt->run(); !ok) return fail(ok.error());
    return {};
  };
  if (auto ok = run(); !ok) return fail(prefixed("写入访问记录失败。", ok.error()));
  return {};
}

// Fills in the outcome of a row inserted earlier. The number of changed rows is not looked at, so
// a request id with no row, perhaps already pruned, still counts as success. Times, bytes and the
// completed flag are overwritten even by NULL, while an absent response body or error message
// leaves the stored one in place. On a row whose bodies were pruned, the new response body is
// dropped, or the space just freed would fill up again.
AppResult<void> complete_row(Connection& conn, std::string_view request_id, std::uint64_t total_ms,
                             std::uint64_t response_bytes, std::optional<bool> completed,
                             const std::optional<std::string>& response_body,
                             const std::optional<std::string>& error_message) {
  auto run = [&]() -> AppResult<void> {
    auto stmt = conn.prepare(
        "UPDATE proxy_access_logs SET total_ms = ?2, response_bytes = ?3, completed = ?4, response_body = "
        "CASE WHEN "
        "bodies_pruned = 1 THEN NULL ELSE COALESCE(?5, response_body) END, error_message = COALESCE(?6, "
        "error_message) WHERE request_id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind_all(request_id, clamp_u64(total_ms), clamp_u64(response_bytes), completed,
                                 response_body, error_message);
        !ok) {
      return ok;
    }
    if (auto ok = stmt->run(); !ok) return fail(ok.error());
    return {};
  };
  if (auto ok = run(); !ok) return fail(prefixed("补写访问记录失败。", ok.error()));
  return {};
}

AppResult<void> write_event(Connection& conn, const AccessLogWrite& event) {
  if (const auto* entry = std::get_if<AccessLogEntry>(&event)) return insert_row(conn, *entry);
  const auto& c = std::get<AccessLogCompletion>(event);
  return complete_row(conn, c.request_id, c.total_ms, c.response_bytes, c.completed, c.response_body,
                      c.error_message);
}

}  // namespace

AppResult<void> insert_access_log(Database& db, const AccessLogEntry& e) {
  auto lock = db.lock(kTarget);
  return insert_row(lock.conn(), e);
}

AppResult<void> complete_access_log(Database& db, std::string_view request_id, std::uint64_t total_ms,
                                    std::uint64_t response_bytes, std::optional<bool> completed,
                                    const std::optional<std::string>& response_body,
                                    const std::optional<std::string>& error_message) {
  auto lock = db.lock(kTarget);
  return complete_row(lock.conn(), request_id, total_ms, response_bytes, completed, response_body,
                      error_message);
}

// Returns one result per event, in the order of the events, so the caller can tell which ones
// failed. The lock is held for the whole batch, and a completion may follow its own entry in the
// same batch because the events run in order.
std::vector<AppResult<void>> write_access_log_events(Database& db,
                                                     const std::vector<AccessLogWrite>& events) {
  std::vector<AppResult<void>> results;
  results.reserve(events.size());
  auto lock = db.lock(kTarget);
  auto& conn = lock.conn();
  if (events.size() < 2) {
    for (const auto& event : events) results.push_back(write_event(conn, event));
    return results;
  }
  // One transaction for the batch: one commit instead of one per event. Without
  // it (the write lock is busy), each event is written on its own as before.
  auto transaction = Transaction::begin(conn);
  // An event that fails does not stop the loop or cancel the batch: the others are still written
  // and committed.
  for (const auto& event : events) results.push_back(write_event(conn, event));
  if (transaction) {
    if (auto committed = transaction->commit(); !committed) {
      const auto error = prefixed("写入访问记录失败。", committed.error());
      // Nothing from the transaction was stored, so events that had looked successful become
      // failures. Those that failed earlier keep their own, more precise error.
      for (auto& result : results) {
        if (result) result = fail(error);
      }
    }
  }
  return results;
}

// Deletes by age first and then by count, so the count sees only the rows that age has left. The
// result is the sum of both. The two deletes are separate statements without a shared transaction:
// if the second fails, the rows deleted by the first stay deleted although an error is returned.
AppResult<std::uint64_t> prune_access_logs(Database& db, std::int64_t days, std::int64_t keep_rows) {
  const std::int64_t now = now_ms();
  // Zero or negative days mean a span of 0, so the cutoff is the present moment and rows created
  // before it go.
  const std::int64_t d = days < 1 ? 0 : days;
  std::int64_t span = 0;
  // One day is 86,400,000 ms. About 107 billion days would overflow the product; the span then
  // becomes the largest value, which puts the cutoff so far in the past that no real row is older,
  // instead of wrapping to a cutoff that deletes recent rows.
  if (__builtin_mul_overflow(d, std::int64_t{86'400'000}, &span)) span = kMax;
  std::int64_t cutoff = 0;
  if (__builtin_sub_overflow(now, span, &cutoff)) cutoff = span > 0 ? kMin : kMax;
  // Zero or a negative limit keeps no rows at all.
  const std::int64_t keep = keep_rows < 1 ? 0 : keep_rows;

  auto lock = db.lock(kTarget);
  auto by_age = [&]() -> AppResult<std::int64_t> {
    auto stmt = lock->prepare("DELETE FROM proxy_access_logs WHERE created_at_ms < ?1");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(1, cutoff); !ok) return fail(ok.error());
    return stmt->run();
  };
  auto aged = by_age();
  if (!aged) return fail(prefixed("按时间清理访问记录失败。", aged.error()));
  // The rows over the limit are the oldest: counted on the small time index, then
  // deleted from the low end of the ids (walking the newest rows down to the limit
  // would read the whole table on every prune).
  auto by_count = [&]() -> AppResult<std::int64_t> {
    auto rows = lock->query_int("SELECT COUNT(*) FROM proxy_access_logs");
    if (!rows) return fail(rows.error());
    // Leaving here keeps the LIMIT below positive. SQLite reads a negative LIMIT as no limit, so
    // with 800 rows and 1000 to keep, a limit of -200 would empty the table. With 1200 rows the
    // limit is 200.
    if (*rows <= keep) return std::int64_t{0};
    auto stmt = lock->prepare(
        "DELETE FROM proxy_access_logs WHERE id IN (SELECT id FROM proxy_access_logs ORDER BY id ASC LIMIT "
        "?1)");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(1, *rows - keep); !ok) return fail(ok.error());
    return stmt->run();
  };
  auto counted = by_count();
  if (!counted) return fail(prefixed("按行数清理访问记录失败。", counted.error()));
  return static_cast<std::uint64_t>(*aged + *counted);
}

// octet_length counts bytes, where length would count characters in text. The inner COALESCE calls
// matter because NULL plus a number is NULL, and SUM would then skip the body that is present; the
// outer one turns the NULL sum of an empty table into 0. The caller holds the lock.
AppResult<std::int64_t> sum_access_log_body_bytes(Connection& conn) {
  auto v = conn.query_int(
      "SELECT COALESCE(SUM(COALESCE(octet_length(request_body), 0) + COALESCE(octet_length(response_body), "
      "0)), 0) "
      "FROM proxy_access_logs");
  if (!v) return fail(prefixed("统计访问记录内容大小失败。", v.error()));
  return *v;
}

// Clears the oldest bodies until the total fits the budget, looking at no more than batch_rows
// rows per call. A caller with more to clear sees still_over_budget and can call again. The lock
// is held from the sum to the commit, so the candidates still match the total they were chosen
// for.
AppResult<BodyPruneOutcome> prune_access_log_bodies(Database& db, std::int64_t budget_bytes,
                                                    std::uint64_t batch_rows) {
  auto lock = db.lock(kTarget);
  Connection& conn = lock.conn();
  auto total = sum_access_log_body_bytes(conn);
  if (!total) return fail(total.error());
  const std::int64_t excess = *total - budget_bytes;
  if (excess <= 0 || batch_rows == 0) return BodyPruneOutcome{};

  std::vector<std::pair<std::int64_t, std::int64_t>> candidates;
  auto select = [&]() -> AppResult<void> {
    auto stmt = conn.prepare(
        "SELECT id, COALESCE(octet_length(request_body), 0) + COALESCE(octet_length(response_body), 0) FROM "
        "proxy_access_logs WHERE request_body IS NOT NULL OR response_body IS NOT NULL ORDER BY id ASC LIMIT "
        "?1");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(1, clamp_u64(batch_rows)); !ok) return ok;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) return {};
      auto id = stmt->column_int(0);
      auto bytes = stmt->column_int(1);
      if (!id) return fail(id.error());
      if (!bytes) return fail(bytes.error());
      candidates.emplace_back(*id, *bytes);
    }
  };
  if (auto ok = select(); !ok) return fail(prefixed("查找待清内容失败。", ok.error()));
  if (candidates.empty()) return BodyPruneOutcome{};

  std::int64_t sum = 0;
  std::int64_t last_id = candidates.front().first;
  // Takes rows from the oldest until the excess is covered. With bodies of 40, 50 and 60 bytes and
  // a budget of 100 the excess is 50: the first row gives 40, the second 90, and the loop stops,
  // leaving 60. With batch_rows at 1 the sum ends at 40, and the call reports that it is still
  // over budget.
  for (const auto& [id, bytes] : candidates) {
    sum += bytes;
    last_id = id;
    if (sum >= excess) break;
  }
  auto clear = [&]() -> AppResult<std::int64_t> {
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    // The id range may span rows that have no bodies; the last condition skips them, so they are
    // neither marked as pruned nor counted as cleared. Declared after the transaction, the
    // statement is also destroyed before it on an early return.
    auto stmt = conn.prepare(
        "UPDATE proxy_access_logs SET request_body = NULL, response_body = NULL, bodies_pruned = 1 WHERE id "
        ">= ?1 AND "
        "id <= ?2 AND (request_body IS NOT NULL OR response_body IS NOT NULL)");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind_all(candidates.front().first, last_id); !ok) return fail(ok.error());
    auto changed = stmt->run();
    if (!changed) return fail(changed.error());
    // Lets go of the statement before the commit, so it is not still open on the connection when
    // the transaction ends.
    stmt = Statement();
    if (auto ok = tx->commit(); !ok) return fail(ok.error());
    return *changed;
  };
  auto changed = clear();
  if (!changed) return fail(prefixed("清理访问记录内容失败。", changed.error()));
  BodyPruneOutcome out;
  out.rows_cleared = static_cast<std::uint64_t>(*changed);
  out.bytes_freed = sum < 0 ? 0 : sum;
  out.still_over_budget = sum < excess;
  return out;
}

AppResult<std::int64_t> count_access_logs(Database& db) {
  auto lock = db.lock(kTarget);
  auto v = lock->query_int("SELECT COUNT(*) FROM proxy_access_logs");
  if (!v) return fail(prefixed("统计访问记录行数失败。", v.error()));
  return *v;
}

AppResult<std::int64_t> get_access_log_body_bytes(Database& db) {
  auto lock = db.lock(kTarget);
  return sum_access_log_body_bytes(lock.conn());
}

// Two levels of absence: an empty outer optional means there is no row for the request id, while
// an empty member of the pair means the row exists and that body is NULL, either never stored or
// pruned.
AppResult<std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>>
get_access_log_bodies(Database& db, std::string_view request_id) {
  using Bodies = std::pair<std::optional<std::string>, std::optional<std::string>>;
  auto lock = db.lock(kTarget);
  auto run = [&]() -> AppResult<std::optional<Bodies>> {
    auto stmt =
        lock->prepare("SELECT request_body, response_body FROM proxy_access_logs WHERE request_id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(1, request_id); !ok) return fail(ok.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Bodies>{};
    auto req = stmt->column_opt_text(0);
    auto resp = stmt->column_opt_text(1);
    if (!req) return fail(req.error());
    if (!resp) return fail(resp.error());
    return std::optional<Bodies>(Bodies{std::move(*req), std::move(*resp)});
  };
  auto out = run();
  if (!out) return fail(prefixed("读取访问记录内容失败。", out.error()));
  return out;
}

namespace {

// Keeps the first column error and ignores later values, so the row reader can list its columns
// without a check after each one. When take returns false, the output variable still holds an
// older value and must not be used.
struct RowReader {
  const Statement& s;
  int i = 0;
  AppError error;
  bool ok = true;

  template <typename T>
  bool take(AppResult<T> r, T& out) {
    if (!ok) return false;
    if (!r) {
      error = r.error();
      ok = false;
      return false;
    }
    out = std::move(*r);
    return true;
  }
};

// A negative number in the table reads as 0 rather than as a huge unsigned one; NULL stays absent.
std::optional<std::uint64_t> non_negative(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return *v < 0 ? 0 : static_cast<std::uint64_t>(*v);
}

}  // namespace

// Columns are read by position, so a query that feeds this must select these 37 in this order,
// starting with the id. Positions 28 and 29 hold flags telling whether the bodies exist, not the
// bodies themselves, which get_access_log_bodies fetches.
AppResult<AccessLogEntry> read_access_log_row(const Statement& s) {
  AccessLogEntry e;
  RowReader r{s, 0, AppError{}, true};
  std::int64_t n = 0;
  std::optional<std::int64_t> on;
  r.take(s.column_int(0), e.id);
  r.take(s.column_text(1), e.request_id);
  r.take(s.column_int(2), e.created_at_ms);
  r.take(s.column_text(3), e.method);
  r.take(s.column_text(4), e.path);
  r.take(s.column_opt_text(5), e.query);
  // The scratch variables are shared by many columns, so they are read only after take has
  // succeeded. A NULL here leaves the field at its default.
  if (r.take(s.column_opt_int(6), on) && on) e.route_matched = *on != 0;
  r.take(s.column_text(7), e.auth_source);
  r.take(s.column_opt_text(8), e.rejected_reason);
  // A value that does not fit in 16 bits, such as 70000, reads as 0 instead of being cut down to
  // 4464, which would look like a real number.
  if (r.take(s.column_int(9), n)) e.status_code = (n >= 0 && n <= 65535) ? static_cast<std::uint16_t>(n) : 0;
  if (r.take(s.column_int(10), n)) e.headers_ms = n < 0 ? 0 : static_cast<std::uint64_t>(n);
  if (r.take(s.column_opt_int(11), on)) e.total_ms = non_negative(on);
  if (r.take(s.column_opt_int(12), on) && on) e.completed = *on != 0;
  if (r.take(s.column_opt_int(13), on)) e.response_bytes = non_negative(on);
  if (r.take(s.column_int(14), n)) e.is_streaming = n != 0;
  r.take(s.column_opt_text(15), e.originator);
  r.take(s.column_opt_text(16), e.user_agent);
  r.take(s.column_opt_text(17), e.session_id);
  r.take(s.column_opt_text(18), e.turn_id);
  r.take(s.column_opt_text(19), e.conversation_id);
  if (r.take(s.column_opt_int(20), on)) e.content_length = non_negative(on);
  r.take(s.column_opt_text(21), e.request_model);
  r.take(s.column_opt_text(22), e.outbound_model);
  r.take(s.column_opt_text(23), e.provider_id);
  r.take(s.column_opt_text(24), e.provider_name);
  r.take(s.column_opt_text(25), e.upstream);
  if (r.take(s.column_opt_int(26), on) && on) {
    e.attempts = (*on >= 0 && *on <= 4'294'967'295LL) ? static_cast<std::uint32_t>(*on) : 0;
  }
  r.take(s.column_opt_text(27), e.error_message);
  if (r.take(s.column_int(28), n)) e.has_request_body = n != 0;
  if (r.take(s.column_int(29), n)) e.has_response_body = n != 0;
  r.take(s.column_opt_text(30), e.project_dir);
  r.take(s.column_opt_text(31), e.thread_id);
  r.take(s.column_opt_text(32), e.thread_opener);
  r.take(s.column_opt_text(33), e.prompt_excerpt);
  r.take(s.column_opt_text(34), e.client_headers);
  if (r.take(s.column_int(35), n)) e.bodies_pruned = n != 0;
  if (r.take(s.column_opt_int(36), on)) e.request_bytes = non_negative(on);
  // Checked once at the end: one unreadable column fails the whole row, and the partly filled
  // entry is not returned.
  if (!r.ok) return fail(r.error);
  return e;
}

}  // namespace larkspan::database::dao::access_log
