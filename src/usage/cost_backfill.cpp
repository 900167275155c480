/*
 * Finds logged requests that have tokens but no positive cost, prices them with the model prices
 * known now and stores the five cost texts. A run reads its span of row ids once, so rows appended
 * later are outside it, and then walks the span in batches. Each batch takes the database lock,
 * selects its candidates, prices them in memory and opens a transaction only if some text changes.
 * Looked-up prices are kept in a memo for the length of one batch. The public entry points differ
 * in the span they cover and in the thread they run on.
 */
#include "usage/cost_backfill.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "proxy/usage/usage_stats/usage_stats.hpp"
#include "usage/request_log_view.hpp"

namespace larkspan::cost_backfill {

namespace {

using proxy::usage::Decimal;
using request_log_view::RequestLogEntry;
using services::usage_stats::is_unknown_model;
using services::usage_stats::lookup_model_pricing;

constexpr std::string_view kTarget = "lk_dev_lib::services::usage_stats";

// The result is itself a database error, so from one of that kind only the bare message is taken;
// other kinds give their display text.
AppError with_head(std::string_view head, const AppError& e) {
  return AppError::database(std::string(head) + "\n" +
                            (e.kind == AppErrorKind::DatabaseError ? e.message : e.display()));
}

/// The unpriced rows with tokens among the rows `first`..`last` (row ids), oldest first.
AppResult<std::vector<RequestLogEntry>> candidates(database::Connection& conn, std::int64_t first,
                                                   std::int64_t last) {
  // Costs are stored as text. The cast reads "0", "0.000000" and text that is no number as 0, so
  // those rows are selected; a NULL total is not, because the comparison yields NULL.
  const std::string sql =
      "SELECT " + request_log_view::entry_columns("proxy_request_logs", "NULL") +
      " FROM proxy_request_logs WHERE rowid BETWEEN ?1 AND ?2 AND CAST(total_cost_usd AS REAL) "
      "<= 0 AND (input_tokens > 0 OR output_tokens > 0 OR cache_read_tokens > 0 OR "
      "cache_creation_tokens > 0) ORDER BY rowid";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(first, last); !bound) return fail(bound.error());
  std::vector<RequestLogEntry> rows;
  // The rows are read to the end before any is updated, so no select is open on the table while it
  // changes.
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto row = request_log_view::request_log_entry_from_row(*stmt);
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

using RowIdSpan = std::optional<std::pair<std::int64_t, std::int64_t>>;

/// The first and last row ids of `stmt`'s one row; none when the log holds no such rows.
AppResult<RowIdSpan> read_row_id_span(database::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return fail(row.error());
  auto first = stmt.column_opt_int(0);
  auto last = stmt.column_opt_int(1);
  if (!first) return fail(first.error());
  if (!last) return fail(last.error());
  // MIN and MAX over no rows still give one row, holding NULLs, so emptiness shows in the columns
  // and not in the step result.
  if (!*first || !*last) return RowIdSpan{};
  return RowIdSpan{std::pair{**first, **last}};
}

/// The row ids a run covers; none when the log is empty. Each end is its own subquery:
/// SQLite reads a lone MIN or MAX of the row id from the end of the table, while both in
/// one select walk every row (a seventh of a second on a million rows).
AppResult<RowIdSpan> row_id_span(database::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT (SELECT MIN(rowid) FROM proxy_request_logs), (SELECT MAX(rowid) FROM proxy_request_logs)");
  if (!stmt) return fail(stmt.error());
  return read_row_id_span(*stmt);
}

/// The row ids from the first to the last row created before `created_before`.
AppResult<RowIdSpan> row_id_span_before(database::Connection& conn, std::int64_t created_before) {
  auto stmt = conn.prepare("SELECT MIN(rowid), MAX(rowid) FROM proxy_request_logs WHERE created_at < ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, created_before); !bound) return fail(bound.error());
  return read_row_id_span(*stmt);
}

// The tokens to charge at the full input price. For the three app types below, the logged input
// can include cache tokens. With input 1000, cache read 600 and cache creation 100, semantics 2
// gives 1000, semantics 1 gives 300 and any other value 400; other app types keep 1000.
std::uint64_t fresh_input(const RequestLogEntry& e) {
  std::uint64_t input = e.input_tokens;
  const bool includes_cache = e.app_type == "codex" || e.app_type == "gemini" || e.app_type == "grokbuild";
  if (!includes_cache || e.input_token_semantics == 2) return input;
  // The counts are unsigned, so a cache count above the input must stop at 0 instead of wrapping
  // to a huge number.
  input = input > e.cache_read_tokens ? input - e.cache_read_tokens : 0;
  if (e.input_token_semantics == 1)
    input = input > e.cache_creation_tokens ? input - e.cache_creation_tokens : 0;
  return input;
}

// Prices are per million tokens: 2500 tokens at a price of 3 make 7500, divided by 1,000,000 is
// 0.0075. An error of either step goes back to the caller.
AppResult<Decimal> part_cost(std::uint64_t tokens, const Decimal& price) {
  static const Decimal kMillion = Decimal::from_integer(1'000'000);
  auto product = Decimal::from_unsigned(tokens).mul(price);
  if (!product) return product;
  return product->div(kMillion);
}

}  // namespace

// Gives exactly six decimals, cut and not rounded: "0.0123456" becomes "0.012345" and "3" becomes
// "3.000000". The fixed form lets the back-fill compare costs as plain strings.
std::string truncate_six(const Decimal& value) {
  std::string s = value.to_string();
  const auto dot = s.find('.');
  std::string whole = dot == std::string::npos ? s : s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  frac.resize(6, '0');
  return whole + "." + frac;
}

// A model without a price is remembered too, as an empty entry, so many rows of it cost one lookup
// per memo. Errors aren't remembered.
AppResult<std::optional<PricingRates>> lookup_pricing_rates_cached(database::Connection& conn,
                                                                   PricingMemo& memo,
                                                                   const std::string& model) {
  if (auto it = memo.find(model); it != memo.end()) return it->second;
  auto row = lookup_model_pricing(conn, model);
  if (!row) return fail(row.error());
  if (!*row) {
    memo.emplace(model, std::nullopt);
    return std::optional<PricingRates>{};
  }
  // The order must match the fields of PricingRates, which is filled by position below; each text
  // heads the error for its own price.
  const std::pair<std::string_view, const std::string*> prices[] = {
      {"读取输入价格失败。", &(*row)->input},
      {"读取输出价格失败。", &(*row)->output},
      {"读取缓存读取价格失败。", &(*row)->cache_read},
      {"读取缓存写入价格失败。", &(*row)->cache_creation}};
  Decimal parsed[4];
  for (int i = 0; i < 4; ++i) {
    auto d = Decimal::parse(*prices[i].second);
    // One unreadable price fails the call, and the error travels up and ends the back-fill run,
    // unlike a missing price, which only leaves the row unpriced.
    if (!d) return fail(AppError::database(std::string(prices[i].first) + "\n" + d.error().display()));
    parsed[i] = *d;
  }
  PricingRates rates{parsed[0], parsed[1], parsed[2], parsed[3]};
  memo.emplace(model, rates);
  return std::optional<PricingRates>{rates};
}

namespace {

/// The five cost texts of one row priced now (input, output, cache read, cache creation,
/// total); nothing when no price applies, a part is beyond the decimal range or the total is zero.
AppResult<std::optional<std::array<std::string, 5>>> priced_costs(database::Connection& conn,
                                                                  PricingMemo& memo,
                                                                  const RequestLogEntry& e) {
  using Costs = std::optional<std::array<std::string, 5>>;
  auto total = Decimal::parse(e.total_cost_usd);
  // Checks the exact decimal after the query's floating-point test. A positive total is final; a
  // total that can't be parsed goes on to be priced.
  if (total && total->compare(Decimal{}) > 0) return Costs{};
  if (e.input_tokens == 0 && e.output_tokens == 0 && e.cache_read_tokens == 0 && e.cache_creation_tokens == 0)
    return Costs{};
  std::optional<PricingRates> rates;
  // A known pricing model decides alone: if it has no price the row stays unpriced, and neither
  // `model` nor `request_model` is tried.
  if (e.pricing_model && !is_unknown_model(*e.pricing_model)) {
    auto r = lookup_pricing_rates_cached(conn, memo, *e.pricing_model);
    if (!r) return fail(r.error());
    rates = *r;
  } else {
    auto r = lookup_pricing_rates_cached(conn, memo, e.model);
    if (!r) return fail(r.error());
    rates = *r;
    // The requested model stands in only when the logged name is an unknown-model one. A real name
    // without a price isn't charged at another model's rate.
    if (!rates && is_unknown_model(e.model) && e.request_model && *e.request_model != e.model) {
      auto q = lookup_pricing_rates_cached(conn, memo, *e.request_model);
      if (!q) return fail(q.error());
      rates = *q;
    }
  }
  if (!rates) return Costs{};
  Decimal multiplier = Decimal::from_integer(1);
  // A multiplier that can't be parsed is logged and taken as 1, so the row is still priced.
  if (auto m = Decimal::parse(e.cost_multiplier)) {
    multiplier = *m;
  } else {
    spdlog::warn("历史用量倍率解析失败 request_id={}: {} - {}", e.request_id, e.cost_multiplier,
                 m.error().display());
  }
  auto input = part_cost(fresh_input(e), rates->input);
  auto output = part_cost(e.output_tokens, rates->output);
  auto read = part_cost(e.cache_read_tokens, rates->cache_read);
  auto creation = part_cost(e.cache_creation_tokens, rates->cache_creation);
  if (!input || !output || !read || !creation) return Costs{};  // beyond the decimal range: left unpriced
  // The multiplier applies to the sum alone, and the four parts are stored without it: parts of
  // 0.10 and 0.20 with multiplier 1.5 give a total of 0.45. A failed step leaves `sum` in error
  // and the later ones are skipped.
  auto sum = input->add(*output);
  if (sum) sum = sum->add(*read);
  if (sum) sum = sum->add(*creation);
  if (sum) sum = sum->mul(multiplier);
  if (!sum || sum->is_zero()) return Costs{};
  return Costs{std::array<std::string, 5>{truncate_six(*input), truncate_six(*output), truncate_six(*read),
                                          truncate_six(*creation), truncate_six(*sum)}};
}

/// Back-fills the rows `first`..`last` (row ids) in one transaction on a connection whose
/// lock the caller holds. A row whose stored costs already read as priced now is left as it is.
AppResult<std::uint64_t> backfill_rows_locked(database::Connection& conn, PricingMemo& memo,
                                              std::int64_t first, std::int64_t last) {
  auto rows = candidates(conn, first, last);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::uint64_t{0};
  // The pointers refer to elements of `rows`, which must not change until the updates are done.
  std::vector<std::pair<const RequestLogEntry*, std::array<std::string, 5>>> changes;
  for (const auto& e : *rows) {
    auto costs = priced_costs(conn, memo, e);
    if (!costs) return fail(costs.error());
    if (!*costs) continue;
    const std::array<std::string, 5> stored{e.input_cost_usd, e.output_cost_usd, e.cache_read_cost_usd,
                                            e.cache_creation_cost_usd, e.total_cost_usd};
    // A total under a millionth, such as 0.0000004, is stored as "0.000000" and is therefore
    // selected again by each later run. This comparison keeps it from being rewritten every time.
    if (**costs == stored) continue;
    changes.emplace_back(&e, std::move(**costs));
  }
  // A batch with nothing to change starts no transaction.
  if (changes.empty()) return std::uint64_t{0};
  auto tx = database::Transaction::begin(conn);
  if (!tx) return fail(with_head("启动用量成本回填事务失败。", tx.error()));
  auto update = conn.prepare(
      "UPDATE proxy_request_logs SET input_cost_usd = ?1, output_cost_usd = ?2, cache_read_cost_usd = ?3, "
      "cache_creation_cost_usd = ?4, total_cost_usd = ?5 WHERE request_id = ?6");
  if (!update) return fail(with_head("更新请求成本失败。", update.error()));
  for (const auto& [e, c] : changes) {
    auto bound = update->bind_all(c[0], c[1], c[2], c[3], c[4], e->request_id);
    if (!bound) return fail(with_head("更新请求成本失败。", bound.error()));
    auto ran = update->run();
    if (!ran) return fail(with_head("更新请求成本失败。", ran.error()));
    if (auto reset = update->reset(); !reset) return fail(with_head("更新请求成本失败。", reset.error()));
  }
  if (auto c = tx->commit(); !c) return fail(with_head("提交用量成本回填事务失败。", c.error()));
  return static_cast<std::uint64_t>(changes.size());
}

// The last row id of a batch, both ends included. For ids 1 to 2500 and 1000 per batch the ranges
// are 1-1000, 1001-2000 and 2001-2500. It counts ids, not rows, so gaps in the ids make a batch
// smaller.
std::int64_t batch_end(std::int64_t first, std::int64_t last, std::int64_t rows) {
  return first > last - rows + 1 ? last : first + rows - 1;
}

/// Back-fills the whole log, or the rows created before `created_before`, batch by batch:
/// the lock is held for one batch at a time and let go for `batches.pause` between them.
AppResult<std::uint64_t> backfill_in_batches(database::Database& db, const BackfillBatches& batches,
                                             std::optional<std::int64_t> created_before) {
  // Read in a scope of its own, so the lock is released before the loop takes it again.
  RowIdSpan span;
  {
    auto lock = db.lock(kTarget);
    auto found = created_before ? row_id_span_before(lock.conn(), *created_before) : row_id_span(lock.conn());
    if (!found) return fail(found.error());
    span = *found;
  }
  if (!span) return std::uint64_t{0};
  const auto [first, last] = *span;
  // At least one id per batch: with 0, a batch would end before its start and the loop would never
  // advance.
  const std::int64_t rows = std::max<std::int64_t>(1, batches.rows);
  // Prices are looked up again per batch: one changed meanwhile applies to the rows after it.
  std::uint64_t updated = 0;
  for (std::int64_t from = first; from <= last;) {
    // Leaving at exit is no error. The finished batches are committed and counted, and the
    // remaining rows still match the query in a later run.
    if (db.app_exiting()) break;
    const auto to = batch_end(from, last, rows);
    {
      auto lock = db.lock(kTarget);
      PricingMemo memo;
      auto n = backfill_rows_locked(lock.conn(), memo, from, to);
      // Batches committed before the failure stay in place, though their count isn't returned.
      if (!n) return fail(n.error());
      updated += *n;
    }
    // Stops before the pause, which would only delay the result, and before adding 1 to the last
    // id.
    if (to == last) break;
    from = to + 1;
    std::this_thread::sleep_for(batches.pause);
  }
  if (updated > 0) spdlog::info("已回填 {} 条缺失的用量成本", updated);
  return updated;
}

}  // namespace

AppResult<std::uint64_t> backfill_costs(database::Database& db, const BackfillBatches& batches) {
  return backfill_in_batches(db, batches, std::nullopt);
}

// The bound is exclusive: a row created exactly at `created_before` doesn't extend the span.
AppResult<std::uint64_t> backfill_costs_before(database::Database& db, std::int64_t created_before,
                                               const BackfillBatches& batches) {
  return backfill_in_batches(db, batches, created_before);
}

// The task owns a share of the database, so it stays alive until the run ends even if the caller
// lets go of its own. A failure is logged here as well as returned through the future.
std::future<AppResult<std::uint64_t>> backfill_costs_in_background(std::shared_ptr<database::Database> db,
                                                                   BackfillBatches batches) {
  return runtime::spawn_blocking([db = std::move(db), batches]() -> AppResult<std::uint64_t> {
    auto n = backfill_costs(*db, batches);
    if (!n) {
      spdlog::warn("Startup cost backfill failed: {}", n.error().display());
    } else if (*n > 0) {
      spdlog::info("Startup backfilled {} usage rows with newly available pricing", *n);
    }
    return n;
  });
}

}  // namespace larkspan::cost_backfill
