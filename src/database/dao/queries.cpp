/*
 * Runs single-row queries on a connection the caller has locked, and turns the row into a small
 * record or number. The queries hand their SQL, values and a reader to one_row, which prepares,
 * binds through bind_values, steps once and reads. Readers go by column position, so a SELECT list
 * and its reader must change together. An aggregate over no rows still gives a row, while a plain
 * lookup gives none; the price, file and request lookups pass that on as an empty optional.
 */
#include "database/dao/queries.hpp"

#include <fmt/format.h>

namespace larkspan::database::dao::queries {

namespace {

// Keeps three outcomes apart: an error, no row (an empty optional) and a value. Only the first row
// is read, so a query that can match several must rank them itself with ORDER BY. `read` runs
// while the statement stands on that row, and its result must own its data, since the statement is
// local to this call.
template <typename T, typename Read>
AppResult<std::optional<T>> one_row(Connection& conn, std::string_view sql, std::span<const SqlValue> params,
                                    Read read) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto ok = bind_values(*stmt, params); !ok) return fail(ok.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<T>{};
  auto value = read(*stmt);
  if (!value) return fail(value.error());
  return std::optional<T>(std::move(*value));
}

// Guards the unsigned counters of UsageTotals: a plain cast would turn a sum of -5 into
// 18446744073709551611, where this gives 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Takes the prices in the order input, output, cache read, cache creation, which the SELECT lists
// of exact_price and prefix_price must both keep. They stay text, so nothing is rounded through a
// double here.
AppResult<PricingRow> read_pricing(const Statement& s) {
  PricingRow p;
  std::string* out[] = {&p.input, &p.output, &p.cache_read, &p.cache_creation};
  for (int i = 0; i < 4; ++i) {
    auto t = s.column_text(i);
    if (!t) return fail(t.error());
    *out[i] = std::move(*t);
  }
  return p;
}

// COUNT(*) yields a row even for an empty table, so the 0 covers only a statement that returns no
// row; an error is still passed on.
AppResult<std::int64_t> single_int(Connection& conn, std::string_view sql) {
  auto v = one_row<std::int64_t>(conn, sql, {}, [](const Statement& s) { return s.column_int(0); });
  if (!v) return fail(v.error());
  return v->value_or(0);
}

}  // namespace

// Value n of the span, counted from 0, goes to placeholder first + n: with first = 2, three values
// fill ?2, ?3 and ?4. SQLite numbers placeholders from 1, so `first` must be at least 1. The first
// failed bind ends the loop and is returned, with the later values not bound.
AppResult<void> bind_values(Statement& stmt, std::span<const SqlValue> params, int first) {
  int index = first;
  for (const auto& v : params) {
    AppResult<void> ok = std::visit(
        [&](const auto& x) -> AppResult<void> {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::monostate>) {
            return stmt.bind_null(index);
          } else if constexpr (std::is_same_v<X, std::string>) {
            return stmt.bind(index, std::string_view(x));
          } else {
            // Reached by std::int64_t and double, which pick their bind overload by type; a new
            // alternative in SqlValue would land here too and need an overload that takes it.
            return stmt.bind(index, x);
          }
        },
        v);
    if (!ok) return ok;
    ++index;
  }
  return {};
}

AppResult<std::int64_t> count_usage_files(Connection& conn) {
  return single_int(conn, "SELECT COUNT(*) FROM codex_usage_files");
}

AppResult<std::optional<std::string>> get_last_synced_at(Connection& conn) {
  return one_row<std::string>(conn, "SELECT value FROM settings WHERE key='codex_usage_last_synced_at'", {},
                              [](const Statement& s) { return s.column_text(0); });
}

// Counted on the de-duplication index, whose second column is the data
// source (NULL read as 'proxy', which is not the value counted): one range per
// application, the applications found by hopping along the application index.
// A plain filter on the column would read the whole table.
AppResult<std::int64_t> count_session_request_logs(Connection& conn) {
  // The recursion starts at the smallest app_type, and each turn finds the next larger one. With
  // rows for 'a' and 'b' it yields 'a', 'b', NULL; the IS NOT NULL test stops it there, and the
  // join drops the NULL because it equals nothing. An empty table gives just the NULL, so a count
  // of 0. The COALESCE has to stay written as the index has it, or SQLite cannot use that index
  // column.
  return single_int(
      conn,
      "WITH RECURSIVE apps(app_type) AS (SELECT MIN(app_type) FROM proxy_request_logs UNION ALL "
      "SELECT (SELECT MIN(x.app_type) FROM proxy_request_logs x WHERE x.app_type > apps.app_type) "
      "FROM apps WHERE apps.app_type IS NOT NULL) SELECT COUNT(*) FROM apps JOIN proxy_request_logs l "
      "ON l.app_type = apps.app_type WHERE COALESCE(l.data_source, 'proxy') = 'codex_session'");
}

// MIN and MAX over no matching rows still return one row, of two NULLs, which is why both columns
// are read as optional: an empty range comes back as a span with neither end, not as an error.
AppResult<UsageSpan> overview_span(Connection& conn, std::string_view filter,
                                   std::span<const SqlValue> params) {
  auto row = one_row<UsageSpan>(
      conn,
      fmt::format("SELECT MIN(l.created_at),MAX(l.created_at) FROM proxy_request_logs l WHERE {}", filter),
      params, [](const Statement& s) -> AppResult<UsageSpan> {
        auto a = s.column_opt_int(0);
        if (!a) return fail(a.error());
        auto b = s.column_opt_int(1);
        if (!b) return fail(b.error());
        return UsageSpan{*a, *b};
      });
  if (!row) return fail(row.error());
  return row->value_or(UsageSpan{});
}

// 500 cache reads in 2000 prompt tokens give 25.0. The divisor is prompt_tokens, not input_tokens,
// since the latter can leave the cache reads out.
std::optional<double> UsageTotals::cache_hit_pct() const {
  if (prompt_tokens == 0) return std::nullopt;
  return static_cast<double>(cache_read_tokens) * 100.0 / static_cast<double>(prompt_tokens);
}

// The official id is formatted in as a literal, so the text uses no placeholder and a caller's
// filter can number its own from ?1. SUM over no rows is NULL, hence each COALESCE to 0. In the
// last column a row with input 100 and cache reads 40 adds 140 when its input_token_semantics is
// 2, and 100 otherwise.
const std::string& usage_totals_columns() {
  static const std::string columns = fmt::format(
      "COUNT(*), COALESCE(SUM(CAST(total_cost_usd AS REAL)), 0), COALESCE(SUM(CASE WHEN provider_id = "
      "'{}' THEN CAST(total_cost_usd AS REAL) ELSE 0 END), 0), COALESCE(SUM(input_tokens), 0), "
      "COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(output_tokens), 0), COALESCE(SUM(CASE WHEN "
      "input_token_semantics = 2 THEN input_tokens + cache_read_tokens ELSE input_tokens END), 0)",
      kOfficialProviderId);
  return columns;
}

// Positions are relative to `first`, so a SELECT may put other columns before the aggregates: with
// first = 2 the count is read from column 2 and the total cost from column 3.
AppResult<UsageTotals> read_usage_totals(const Statement& row, int first) {
  std::int64_t ints[7] = {};
  double costs[2] = {};
  // Slots equal column positions, so ints[1] and ints[2] stay unused: those two columns are the
  // costs, read as real numbers in the next loop.
  for (int i : {0, 3, 4, 5, 6}) {
    auto v = row.column_int(first + i);
    if (!v) return fail(v.error());
    ints[i] = *v;
  }
  for (int i : {1, 2}) {
    auto v = row.column_real(first + i);
    if (!v) return fail(v.error());
    costs[i - 1] = *v;
  }
  UsageTotals t;
  t.request_count = non_negative(ints[0]);
  t.total_cost_usd = costs[0];
  t.official_cost_usd = costs[1];
  t.input_tokens = non_negative(ints[3]);
  t.cache_read_tokens = non_negative(ints[4]);
  t.output_tokens = non_negative(ints[5]);
  t.prompt_tokens = non_negative(ints[6]);
  return t;
}

// `filter` follows an AND, so one with an OR at its top level needs its own parentheses, and it
// cannot be empty. Rows whose data_source is NULL or another source, such as 'codex_session', do
// not add to these totals.
AppResult<UsageTotals> usage_totals(Connection& conn, std::string_view filter,
                                    std::span<const SqlValue> params) {
  const std::string sql = fmt::format("SELECT {} FROM proxy_request_logs WHERE data_source = 'proxy' AND {}",
                                      usage_totals_columns(), filter);
  auto row = one_row<UsageTotals>(
      conn, sql, params, [](const Statement& s) -> AppResult<UsageTotals> { return read_usage_totals(s); });
  if (!row) return fail(row.error());
  return row->value_or(UsageTotals{});
}

// NOCASE can match several ids that differ only in ASCII case. The comparison in ORDER BY is 1 for
// a row equal to ?1 and 0 for the others, so descending order puts the equal one first for LIMIT
// 1.
AppResult<std::optional<PricingRow>> exact_price(Connection& conn, std::string_view model_id) {
  const SqlValue p[] = {std::string(model_id)};
  return one_row<PricingRow>(
      conn,
      "SELECT input_cost_per_million, output_cost_per_million, cache_read_cost_per_million, "
      "cache_creation_cost_per_million FROM model_pricing WHERE model_id = ?1 COLLATE NOCASE "
      "ORDER BY model_id = ?1 DESC LIMIT 1",
      p, read_pricing);
}

// The dash is part of the pattern: base "model-5" finds "model-5-mini", but neither "model-5"
// itself nor "model-50". With "model-5-mini-high" stored as well, the shorter id wins.
AppResult<std::optional<PricingRow>> prefix_price(Connection& conn, std::string_view base_id) {
  const SqlValue p[] = {std::string(base_id) + "-%"};
  return one_row<PricingRow>(
      conn,
      "SELECT input_cost_per_million, output_cost_per_million, cache_read_cost_per_million, "
      "cache_creation_cost_per_million FROM model_pricing WHERE model_id LIKE ?1 ORDER BY "
      "LENGTH(model_id) ASC LIMIT 1",
      p, read_pricing);
}

// Counts rows from window_start on, that moment included, whatever their data_source, unlike
// usage_totals. The argument must be in the unit of created_at.
AppResult<double> official_cost_since(Connection& conn, std::int64_t window_start) {
  const SqlValue p[] = {std::string(kOfficialProviderId), window_start};
  auto v =
      one_row<double>(conn,
                      "SELECT COALESCE(SUM(CAST(total_cost_usd AS REAL)), 0) FROM proxy_request_logs WHERE "
                      "provider_id = ?1 AND created_at >= ?2",
                      p, [](const Statement& s) { return s.column_real(0); });
  if (!v) return fail(v.error());
  return v->value_or(0.0);
}

// A column that cannot be read fails the whole lookup, so no half-filled record is returned.
AppResult<std::optional<UsageFileRow>> usage_file(Connection& conn, std::string_view path) {
  const SqlValue p[] = {std::string(path)};
  return one_row<UsageFileRow>(
      conn, "SELECT size,modified,parsed_usage,pending FROM codex_usage_files WHERE path=?1", p,
      [](const Statement& s) -> AppResult<UsageFileRow> {
        auto size = s.column_int(0);
        if (!size) return fail(size.error());
        auto modified = s.column_text(1);
        if (!modified) return fail(modified.error());
        auto parsed = s.column_text(2);
        if (!parsed) return fail(parsed.error());
        auto pending = s.column_bool(3);
        if (!pending) return fail(pending.error());
        return UsageFileRow{*size, std::move(*modified), std::move(*parsed), *pending};
      });
}

AppResult<std::optional<StoredUsage>> find_usage_by_request_id(Connection& conn,
                                                               std::string_view request_id) {
  const SqlValue p[] = {std::string(request_id)};
  auto row = one_row<StoredUsage>(
      conn,
      "SELECT data_source, app_type, provider_id, model, input_token_semantics, input_tokens, output_tokens, "
      "cache_read_tokens, cache_creation_tokens, status_code FROM proxy_request_logs WHERE request_id = ?1",
      p, [](const Statement& s) -> AppResult<StoredUsage> {
        StoredUsage u;
        auto source = s.column_opt_text(0);
        if (!source) return fail(source.error());
        u.data_source = std::move(*source);
        // The pointer arrays follow the SELECT list: texts from column 1, integers from column 4.
        // A column added in between shifts these offsets.
        std::string* texts[] = {&u.app_type, &u.provider_id, &u.model};
        for (int i = 0; i < 3; ++i) {
          auto t = s.column_text(1 + i);
          if (!t) return fail(t.error());
          *texts[i] = std::move(*t);
        }
        std::int64_t* ints[] = {&u.input_token_semantics, &u.input_tokens,          &u.output_tokens,
                                &u.cache_read_tokens,     &u.cache_creation_tokens, &u.status_code};
        for (int i = 0; i < 6; ++i) {
          auto v = s.column_int(4 + i);
          if (!v) return fail(v.error());
          *ints[i] = *v;
        }
        return u;
      });
  // Puts a line naming the failed lookup before the cause. An unknown request id is no error and
  // passes on as an empty optional.
  if (!row) return fail(AppError::database("查询 usage request_id 失败。\n" + row.error().message));
  return row;
}

// Only answers with a 2xx status count. If a thread got a 200 from the official provider, then a
// 200 from another, then a 500 from the official one, latest_provider is the other and
// official_answered is true.
AppResult<ThreadOfficialState> thread_official_state(Connection& conn, std::string_view thread_id) {
  const SqlValue p[] = {std::string(thread_id), std::string(kOfficialProviderId)};
  auto row = one_row<ThreadOfficialState>(
      conn,
      "SELECT (SELECT provider_id FROM proxy_request_logs WHERE thread_id = ?1 AND status_code BETWEEN 200 "
      "AND 299 "
      "ORDER BY created_at DESC LIMIT 1), EXISTS(SELECT 1 FROM proxy_request_logs WHERE thread_id = ?1 AND "
      "provider_id = ?2 AND status_code BETWEEN 200 AND 299)",
      p, [](const Statement& s) -> AppResult<ThreadOfficialState> {
        auto latest = s.column_opt_text(0);
        if (!latest) return fail(latest.error());
        auto answered = s.column_bool(1);
        if (!answered) return fail(answered.error());
        return ThreadOfficialState{std::move(*latest), *answered};
      });
  if (!row) return fail(row.error());
  return row->value_or(ThreadOfficialState{});
}

// The count belongs to the pair of provider and application, so one provider can have different
// counts under two applications.
std::uint32_t consecutive_failures(Connection& conn, std::string_view provider_id,
                                   std::string_view app_type) {
  const SqlValue p[] = {std::string(provider_id), std::string(app_type)};
  auto row =
      one_row<std::int64_t>(conn,
                            "SELECT consecutive_failures FROM provider_health WHERE provider_id = ?1 AND "
                            "app_type = ?2",
                            p, [](const Statement& s) { return s.column_int(0); });
  if (!row || !*row) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(**row) & 0xFFFF'FFFFULL);
}

// The inner query takes at most the 1000 newest rows since since_ms, which bounds the work; a
// failure older than those is not seen. The id settles the order of rows with equal times.
AppResult<bool> recent_access_failures(Connection& conn, std::int64_t since_ms) {
  const SqlValue p[] = {since_ms};
  auto row =
      one_row<bool>(conn,
                    "SELECT EXISTS(SELECT 1 FROM (SELECT status_code, error_message, completed FROM "
                    "proxy_access_logs WHERE created_at_ms >= ?1 ORDER BY created_at_ms DESC, id DESC LIMIT "
                    "1000) WHERE status_code >= 400 OR error_message IS NOT NULL OR completed = 0)",
                    p, [](const Statement& s) { return s.column_bool(0); });
  if (!row) return fail(row.error());
  return row->value_or(false);
}

// `join` and `condition` may refer to the job as j but can use no placeholder beyond ?1, the only
// one bound. A condition with a top-level OR needs its own parentheses. Jobs without a finish time
// sort as 0, so they come after those with a positive one.
AppResult<std::optional<MemoryJobFailure>> latest_failed_memory_job(Connection& conn, std::string_view join,
                                                                    std::string_view condition,
                                                                    std::string_view kind) {
  const SqlValue p[] = {std::string(kind)};
  return one_row<MemoryJobFailure>(
      conn,
      fmt::format(
          "SELECT j.finished_at, j.last_error FROM jobs j {} WHERE j.kind = ?1 AND j.status = 'error' AND "
          "j.last_error IS NOT NULL AND {} ORDER BY COALESCE(j.finished_at, 0) DESC LIMIT 1",
          join, condition),
      p, [](const Statement& s) -> AppResult<MemoryJobFailure> {
        auto at = s.column_opt_int(0);
        if (!at) return fail(at.error());
        auto err = s.column_text(1);
        if (!err) return fail(err.error());
        return MemoryJobFailure{*at, std::move(*err)};
      });
}

}  // namespace larkspan::database::dao::queries
