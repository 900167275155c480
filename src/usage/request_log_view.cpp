/*
 * Turns a log query into SQL conditions with bound values and reads one page of matching rows back
 * as typed entries. The conditions and their values are built side by side, then the provider
 * condition may be rewritten to steer SQLite's choice of index, and only then are the fragments
 * joined into the statement. The page query fetches one row more than asked to learn whether more
 * follow, and adds to each kept row whether its model has a price. The database lock is held from
 * the index choice to the last read. The filter, access and binding helpers also serve the usage
 * overview, so a change to their order or text reaches both.
 */
#include "usage/request_log_view.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "base/support/text.hpp"
#include "database/usage_sql.hpp"
#include "proxy/usage/decimal.hpp"
#include "proxy/usage/usage_stats/usage_stats.hpp"

namespace larkspan::request_log_view {

namespace {

constexpr std::string_view kTarget = "lk_dev_lib::services::request_log_view";
// choose_provider_access recognises the provider condition by comparing with this exact text, so
// build_filters must add it unchanged.
constexpr std::string_view kProviderCondition = "l.provider_id = ?";

// A subtraction overflows only when the operands differ in sign, so the sign of b tells which
// limit was passed: a positive b ran below the minimum, a negative one above the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

std::int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 is read as 0 instead of a negative time.
  return secs < 0 ? 0 : secs;
}

// Negative values are an error, but values too large for T are clamped: 70000 read as a 16-bit
// status gives 65535, while -1 fails the whole read.
template <typename T>
AppResult<T> to_unsigned(std::int64_t v) {
  if (v < 0) return fail(AppError::database("negative value in an unsigned column"));
  if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace

std::string LogFilter::joined() const {
  std::string out;
  for (const auto& f : fragments) {
    if (!out.empty()) out += " AND ";
    out += f;
  }
  return out;
}

std::uint32_t page_size(std::optional<std::uint32_t> limit) {
  if (!limit) return 50;
  if (*limit == 0) return 1;
  return *limit > 200 ? 200 : *limit;
}

std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    // The backslash is escaped too because the queries name it as the ESCAPE character. The text
    // "5%_a" becomes "%5\%\_a%" and matches those characters literally.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Every placeholder needs its value pushed in the same order as its fragment, or later values bind
// to the wrong condition. The provider comes first because choose_provider_access looks at the
// front of both lists.
LogFilter build_filters(const RequestLogListQuery& query, std::int64_t now, bool dedup) {
  LogFilter f;
  if (query.provider_id) {
    auto id = text::trim(*query.provider_id);
    if (!id.empty()) {
      f.fragments.emplace_back(kProviderCondition);
      f.values.emplace_back(std::string(id));
    }
  }
  // Both outcomes cover proxied rows alone, where a missing source counts as proxy. A 302 without
  // a message is ok, a 200 with a message is an error, and rows from other sources match neither.
  // Another status word adds no condition.
  if (query.status == "ok") {
    f.fragments.emplace_back(
        "(COALESCE(l.data_source, 'proxy') = 'proxy' AND l.status_code >= 200 AND l.status_code < 400 AND "
        "l.error_message IS NULL)");
  } else if (query.status == "error") {
    f.fragments.emplace_back(
        "(COALESCE(l.data_source, 'proxy') = 'proxy' AND (l.status_code >= 400 OR l.error_message IS NOT "
        "NULL))");
  }
  if (query.model_query) {
    auto q = text::trim(*query.model_query);
    if (!q.empty()) {
      auto pattern = like_pattern(q);
      f.fragments.emplace_back("(l.model LIKE ? ESCAPE '\\' OR l.request_model LIKE ? ESCAPE '\\')");
      // The fragment above has two placeholders, one for each model column, so the pattern is
      // pushed twice.
      f.values.emplace_back(pattern);
      f.values.emplace_back(std::move(pattern));
    }
  }
  // Zero and negative spans are ignored. If start_at is given as well, both bounds apply and the
  // later one decides.
  if (query.within_seconds && *query.within_seconds > 0) {
    f.fragments.emplace_back("l.created_at >= ?");
    f.values.emplace_back(saturating_sub(now, *query.within_seconds));
  }
  if (query.start_at) {
    f.fragments.emplace_back("l.created_at >= ?");
    f.values.emplace_back(*query.start_at);
  }
  if (query.end_at) {
    // The end is exclusive, so a row stamped exactly end_at belongs to the next range and
    // adjoining ranges do not count it twice.
    f.fragments.emplace_back("l.created_at < ?");
    f.values.emplace_back(*query.end_at);
  }
  // An unknown source is dropped without an error, which leaves rows of all sources in the result.
  if (query.source == "proxy" || query.source == "codex_session") {
    f.fragments.emplace_back("COALESCE(l.data_source, 'proxy') = ?");
    f.values.emplace_back(*query.source);
  }
  // This fragment is pushed without a value, so its SQL must not contain a placeholder.
  if (dedup) f.fragments.push_back(database::usage_sql::session_dedup_sql());
  return f;
}

AppResult<void> choose_provider_access(database::Connection& conn, LogFilter& filter) {
  // Below this many rows the provider index and a sort are cheap; above it the
  // provider's rows are common enough that a walk in time order meets a page of
  // them soon (a log of a million rows: at most about 25,000 rows read).
  constexpr std::int64_t kManyRows = 2000;
  if (filter.fragments.empty() || filter.fragments.front() != kProviderCondition) return {};
  // The front value belongs to the front fragment, because build_filters pushes the provider's
  // pair before any other.
  const auto* provider = std::get_if<std::string>(&filter.values.front());
  if (provider == nullptr) return {};
  // The inner LIMIT stops the scan, so the probe stays cheap for a provider of any size: 5 rows
  // count as 5, a million count as 2000.
  auto stmt = conn.prepare(fmt::format(
      "SELECT COUNT(*) FROM (SELECT 1 FROM proxy_request_logs WHERE provider_id = ? LIMIT {})", kManyRows));
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, *provider); !b) return b;
  auto row = stmt->step();
  if (!row) return fail(row.error());
  auto count = stmt->column_int(0);
  if (!count) return fail(count.error());
  // In SQLite a unary plus turns the column into an expression that an index cannot serve, while
  // the rows that match stay the same. The changed text no longer equals kProviderCondition, so a
  // second call leaves the filter alone.
  if (*count >= kManyRows) filter.fragments.front() = "+" + std::string(kProviderCondition);
  return {};
}

AppResult<void> bind_values(database::Statement& stmt, const std::vector<SqlValue>& values, int first) {
  int index = first;
  for (const auto& v : values) {
    // The visit picks the bind overload for the type held, integer or text. The first failure ends
    // the loop with later placeholders unbound, so the statement must not be run then.
    auto bound = std::visit([&](const auto& x) { return stmt.bind(index, x); }, v);
    if (!bound) return bound;
    ++index;
  }
  return {};
}

std::string entry_columns(std::string_view a, std::string_view provider_name_column) {
  // Both arguments are pasted into the SQL as they are, so they must be SQL names or expressions
  // and not values from a query.
  return fmt::format(
      "{0}.request_id, {0}.provider_id, {1} AS provider_name, {0}.app_type, {0}.model, {0}.request_model, "
      "{0}.cost_multiplier, {0}.input_tokens, {0}.output_tokens, {0}.cache_read_tokens, "
      "{0}.cache_creation_tokens, "
      "{0}.input_cost_usd, {0}.output_cost_usd, {0}.cache_read_cost_usd, {0}.cache_creation_cost_usd, "
      "{0}.total_cost_usd, {0}.is_streaming, {0}.latency_ms, {0}.first_token_ms, {0}.duration_ms, "
      "{0}.status_code, "
      "{0}.error_message, {0}.created_at, {0}.data_source, {0}.pricing_model, {0}.input_token_semantics",
      a, provider_name_column);
}

AppResult<RequestLogEntry> request_log_entry_from_row(const database::Statement& row) {
  RequestLogEntry e;
// The macro returns from the enclosing function on the first column that cannot be read. The
// do/while shell makes it one statement, so it can stand as the body of a for loop without braces.
#define LK_TRY(target, expr)          \
  do {                                \
    auto v_ = (expr);                 \
    if (!v_) return fail(v_.error()); \
    target = std::move(*v_);          \
  } while (false)
  LK_TRY(e.request_id, row.column_text(0));
  LK_TRY(e.provider_id, row.column_text(1));
  LK_TRY(e.provider_name, row.column_opt_text(2));
  LK_TRY(e.app_type, row.column_text(3));
  LK_TRY(e.model, row.column_text(4));
  LK_TRY(e.request_model, row.column_opt_text(5));
  std::optional<std::string> multiplier;
  LK_TRY(multiplier, row.column_opt_text(6));
  // A NULL multiplier reads as "1", which leaves costs unscaled.
  e.cost_multiplier = multiplier.value_or("1");
  // The order of the pointers is the order of columns 7 to 10; swapping two would silently
  // exchange their counts.
  std::uint32_t* tokens[] = {&e.input_tokens, &e.output_tokens, &e.cache_read_tokens,
                             &e.cache_creation_tokens};
  for (int i = 0; i < 4; ++i) {
    std::int64_t raw = 0;
    LK_TRY(raw, row.column_int(7 + i));
    LK_TRY(*tokens[i], to_unsigned<std::uint32_t>(raw));
  }
  std::string* costs[] = {&e.input_cost_usd, &e.output_cost_usd, &e.cache_read_cost_usd,
                          &e.cache_creation_cost_usd, &e.total_cost_usd};
  // The five costs come from columns 11 to 15 and stay text, so no digit is lost to floating
  // point.
  for (int i = 0; i < 5; ++i) LK_TRY(*costs[i], row.column_text(11 + i));
  std::int64_t raw = 0;
  LK_TRY(raw, row.column_int(16));
  e.is_streaming = raw != 0;
  LK_TRY(raw, row.column_int(17));
  LK_TRY(e.latency_ms, to_unsigned<std::uint64_t>(raw));
  LK_TRY(e.first_token_ms, row.column_opt_count(18));
  LK_TRY(e.duration_ms, row.column_opt_count(19));
  LK_TRY(raw, row.column_int(20));
  LK_TRY(e.status_code, to_unsigned<std::uint16_t>(raw));
  LK_TRY(e.error_message, row.column_opt_text(21));
  LK_TRY(e.created_at, row.column_int(22));
  LK_TRY(e.data_source, row.column_opt_text(23));
  LK_TRY(e.pricing_model, row.column_opt_text(24));
  LK_TRY(e.input_token_semantics, row.column_int(25));
#undef LK_TRY
  return e;
}

namespace {

AppResult<bool> pricing_known(database::Connection& conn, const RequestLogEntry& e) {
  // A non-zero total shows that a price was applied, so the lookup is skipped. A zero or
  // unparsable total falls through to the lookup by model name.
  if (auto total = proxy::usage::Decimal::parse(e.total_cost_usd); total && !total->is_zero()) return true;
  // Failed rows once stored an empty pricing model for "the model itself": read it so.
  const std::string& name = e.pricing_model && !e.pricing_model->empty() ? *e.pricing_model : e.model;
  if (name.empty()) return false;
  auto row = services::usage_stats::lookup_model_pricing(conn, name);
  if (!row) return fail(row.error());
  return row->has_value();
}

// The distinct (provider, application) pairs of the log are found by hopping
// along the provider index, one seek per pair, instead of reading every entry
// of it: a log of a million rows holds a handful of pairs.
AppResult<std::vector<RequestLogProvider>> all_providers(database::Connection& conn) {
  // The seed is the smallest pair. Each step takes the next application of the same provider, or
  // else the first pair of the next provider, as in (a,x), (a,y), (b,x). After the last pair
  // COALESCE yields NULL, the join finds no row and the recursion ends. Pairs grow strictly, so
  // none repeats. DISTINCT then merges a provider's applications when their names agree; differing
  // names give one row each.
  auto stmt = conn.prepare(
      "WITH RECURSIVE pairs(provider_id, app_type) AS (SELECT * FROM (SELECT provider_id, app_type FROM "
      "proxy_request_logs ORDER BY provider_id, app_type LIMIT 1) UNION ALL SELECT n.provider_id, n.app_type "
      "FROM "
      "pairs JOIN proxy_request_logs n ON n.rowid = COALESCE((SELECT x.rowid FROM proxy_request_logs x WHERE "
      "x.provider_id = pairs.provider_id AND x.app_type > pairs.app_type ORDER BY x.app_type LIMIT 1), "
      "(SELECT "
      "x.rowid FROM proxy_request_logs x WHERE x.provider_id > pairs.provider_id ORDER BY x.provider_id, "
      "x.app_type LIMIT 1))) SELECT DISTINCT l.provider_id, p.name FROM pairs l LEFT JOIN providers p ON "
      "p.id = "
      "l.provider_id AND p.app_type = l.app_type ORDER BY l.provider_id");
  if (!stmt) return fail(stmt.error());
  std::vector<RequestLogProvider> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    RequestLogProvider p;
    auto id = stmt->column_text(0);
    if (!id) return fail(id.error());
    auto name = stmt->column_opt_text(1);
    if (!name) return fail(name.error());
    p.id = std::move(*id);
    p.name = std::move(*name);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

AppResult<RequestLogPage> list_request_logs(database::Database& db, const RequestLogListQuery& query) {
  const std::uint32_t limit = page_size(query.limit);
  LogFilter filter = build_filters(query, unix_now(), query.effective_only);
  // The cursor needs both halves. If one is missing it is ignored and the first page is returned.
  const bool keyset = query.before_created_at && query.before_request_id;
  if (keyset) {
    // Written with a plain upper bound on the time so that the walk down the
    // time index starts at the cursor (an OR of the two cases reads both
    // halves and sorts them).
    filter.fragments.emplace_back("(l.created_at <= ? AND (l.created_at < ? OR l.request_id < ?))");
    // For a cursor of (100, "m") the rows (100, "k") and (99, "z") follow, while (100, "m") itself
    // and (100, "p") do not. The time fills two placeholders, so it is pushed twice.
    filter.values.emplace_back(*query.before_created_at);
    filter.values.emplace_back(*query.before_created_at);
    filter.values.emplace_back(*query.before_request_id);
  }
  auto lock = db.lock(kTarget);
  // This may replace the front fragment, so it must run before the fragments are joined into the
  // SQL.
  if (auto ok = choose_provider_access(lock.conn(), filter); !ok) return fail(ok.error());
  std::string sql =
      "SELECT " + entry_columns("l", "p.name") +
      " FROM proxy_request_logs l LEFT JOIN providers p ON p.id = l.provider_id AND p.app_type = "
      "l.app_type";
  if (!filter.fragments.empty()) sql += " WHERE " + filter.joined();
  // The request id breaks ties between equal times, which gives the cursor a fixed order to resume
  // from. A limit of 50 asks for 51 rows; the extra one only shows that another page exists.
  sql += fmt::format(" ORDER BY l.created_at DESC, l.request_id DESC LIMIT {}", std::uint64_t{limit} + 1);

  auto stmt = lock->prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = bind_values(*stmt, filter.values); !b) return fail(b.error());
  RequestLogPage page;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto entry = request_log_entry_from_row(*stmt);
    if (!entry) return fail(entry.error());
    page.items.push_back(std::move(*entry));
  }
  if (page.items.size() > limit) {
    page.has_more = true;
    page.items.resize(limit);
  }
  // Prices are looked up after the cut, so no query is spent on the extra row.
  for (auto& e : page.items) {
    auto known = pricing_known(lock.conn(), e);
    if (!known) return fail(known.error());
    e.pricing_known = *known;
  }
  // The provider choices are read for the first page alone; later pages carry an empty list.
  if (!query.before_created_at || !query.before_request_id) {
    auto providers = all_providers(lock.conn());
    if (!providers) return fail(providers.error());
    page.providers = std::move(*providers);
  }
  return page;
}

}  // namespace larkspan::request_log_view
