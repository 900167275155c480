/*
 * Builds the per-thread usage list and its cost totals from the request log. list_sessions turns
 * the query into a start time, row limit and sort order, then reads one grouped row per thread
 * under a database lock. It then takes the lock again and calls sum_usage twice, for requests
 * without a thread and for the whole window. Thread names are looked up after both locks are
 * released, and costs leave as six-decimal text.
 */
#include "usage/usage_sessions.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <limits>

#include "codex/thread_names/thread_names.hpp"
#include "database/dao/queries.hpp"
#include "usage/usage_overview.hpp"

namespace larkspan::usage_sessions {

namespace {

constexpr std::string_view kTarget = "lk_dev_lib::services::usage_sessions";
constexpr std::string_view kOfficial = "codex-official";
// Prompt size used as the divisor of the hit rate. Rows with semantics 2 get their cache reads
// added: input 100 and cache read 300 count as 400, so the rate is 75%. Other rows count
// input_tokens as it stands.
constexpr std::string_view kPromptSum =
    "SUM(CASE WHEN input_token_semantics = 2 THEN input_tokens + cache_read_tokens ELSE input_tokens END)";

std::uint64_t positive(std::int64_t v) { return v < 1 ? 0 : static_cast<std::uint64_t>(v); }
// Values that would round to zero are replaced by 0.0, so a tiny negative such as -3e-7 prints
// "0.000000" and not "-0.000000".
std::string six(double v) { return fmt::format("{:.6f}", (v > -5e-7 && v < 5e-7) ? 0.0 : v); }
// The whole text must parse as a number; empty text or trailing characters give 0.
double real_of(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return (end == text.c_str() || *end != '\0') ? 0.0 : v;
}
// No rate, as opposed to 0%, when there is no prompt to divide by.
std::optional<double> hit_pct(std::uint64_t read, std::int64_t prompt) {
  if (prompt <= 0) return std::nullopt;
  return static_cast<double>(read) * 100.0 / static_cast<double>(prompt);
}

// Puts the failed step on the first line and the cause below it; database errors contribute only
// their bare message.
AppError wrapped(std::string_view head, const AppError& e) {
  return AppError::database(std::string(head) + "\n" +
                            (e.kind == AppErrorKind::DatabaseError ? e.message : e.display()));
}

}  // namespace

// The values fill the placeholders of the condition in order, so the first one belongs to ?1. Each
// is copied into the variant type the query layer takes.
AppResult<UsageCostTotals> sum_usage(database::Connection& conn, std::string_view condition,
                                     const std::vector<request_log_view::SqlValue>& values) {
  std::vector<database::dao::queries::SqlValue> params;
  params.reserve(values.size());
  for (const auto& v : values) std::visit([&](const auto& x) { params.emplace_back(x); }, v);
  auto sums = database::dao::queries::usage_totals(conn, condition, params);
  if (!sums) return fail(wrapped("汇总用量失败。", sums.error()));
  UsageCostTotals t;
  t.requests = sums->request_count;
  t.total_cost_usd = six(sums->total_cost_usd);
  t.official_cost_usd = six(sums->official_cost_usd);
  t.input_tokens = sums->input_tokens;
  t.cache_read_tokens = sums->cache_read_tokens;
  t.output_tokens = sums->output_tokens;
  t.cache_hit_pct = sums->cache_hit_pct();
  return t;
}

AppResult<UsageSessionList> list_sessions(database::Database& db, const UsageSessionListQuery& query) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The minimum means no lower bound and stays in force when the window is absent, zero or
  // negative. With now at 1000000 and a window of 3600, since becomes 996400.
  std::int64_t since = std::numeric_limits<std::int64_t>::min();
  if (query.within_seconds && *query.within_seconds > 0) {
    // The builtin stores the wrapped result even on overflow, so since has to be reset here.
    if (__builtin_sub_overflow(now, *query.within_seconds, &since))
      since = std::numeric_limits<std::int64_t>::min();
  }
  // Defaults to 50 and is held to 1..200: 0 becomes 1 and 500 becomes 200.
  std::uint32_t limit = query.limit.value_or(50);
  if (limit == 0) limit = 1;
  if (limit > 200) limit = 200;
  // Only these two fixed texts reach the SQL; any sort value other than "cost" orders by latest
  // activity.
  const std::string_view order =
      query.sort == "cost" ? "paid_cost + official_cost DESC, last_at DESC" : "last_at DESC";
  // The column order here is tied to the numeric indexes read below. A request counts as an error
  // once, whether by status, by non-empty message or by both.
  const std::string sql = fmt::format(
      "SELECT thread_id, COUNT(*), SUM(CASE WHEN status_code >= 400 OR (error_message IS NOT NULL AND "
      "error_message "
      "<> '') THEN 1 ELSE 0 END), SUM(input_tokens), SUM(cache_read_tokens), SUM(cache_creation_tokens), "
      "SUM(output_tokens), {}, SUM(CASE WHEN provider_id = ?1 THEN CAST(total_cost_usd AS REAL) ELSE 0 END) "
      "AS "
      "official_cost, SUM(CASE WHEN provider_id <> ?1 THEN CAST(total_cost_usd AS REAL) ELSE 0 END) AS "
      "paid_cost, "
      "MIN(created_at), MAX(created_at) AS last_at, GROUP_CONCAT(DISTINCT model), GROUP_CONCAT(DISTINCT "
      "provider_id), MAX(project_dir) FROM proxy_request_logs WHERE data_source = 'proxy' AND thread_id IS "
      "NOT NULL "
      "AND thread_id <> '' AND created_at >= ?2 GROUP BY thread_id ORDER BY {} LIMIT ?3",
      kPromptSum, order);

  UsageSessionList out;
  {
    auto lock = db.lock(kTarget);
    auto stmt = lock->prepare(sql);
    if (!stmt) return fail(wrapped("准备对话用量查询失败。", stmt.error()));
    auto bound = stmt->bind_all(std::string(kOfficial), since, static_cast<std::int64_t>(limit));
    if (!bound) return fail(wrapped("查询对话用量失败。", bound.error()));
    // A failure on the first step is reported as a failed query, a later one as a failed read.
    for (bool first = true;; first = false) {
      auto more = stmt->step();
      if (!more) return fail(wrapped(first ? "查询对话用量失败。" : "读取对话用量失败。", more.error()));
      if (!*more) break;
      UsageSessionItem item;
      auto read_error = [](const AppError& e) { return fail(wrapped("读取对话用量失败。", e)); };
      auto thread = stmt->column_text(0);
      if (!thread) return read_error(thread.error());
      item.thread_id = std::move(*thread);
      // Slots 0 to 6 hold columns 1 to 7, the last being the prompt sum; a NULL sum becomes 0.
      std::int64_t ints[7] = {};
      for (int i = 0; i < 7; ++i) {
        auto v = stmt->column_opt_int(1 + i);
        if (!v) return read_error(v.error());
        ints[i] = v->value_or(0);
      }
      auto official = stmt->column_real(8);
      auto paid = stmt->column_real(9);
      // The created_at filter drops NULL times, so each group has a first and last time.
      auto first_at = stmt->column_int(10);
      auto last_at = stmt->column_int(11);
      auto models = stmt->column_opt_text(12);
      auto providers = stmt->column_opt_text(13);
      auto project = stmt->column_opt_text(14);
      if (!official) return read_error(official.error());
      if (!paid) return read_error(paid.error());
      if (!first_at) return read_error(first_at.error());
      if (!last_at) return read_error(last_at.error());
      if (!models) return read_error(models.error());
      if (!providers) return read_error(providers.error());
      if (!project) return read_error(project.error());
      item.requests = positive(ints[0]);
      item.error_requests = positive(ints[1]);
      item.input_tokens = positive(ints[2]);
      item.cache_read_tokens = positive(ints[3]);
      item.cache_creation_tokens = positive(ints[4]);
      item.output_tokens = positive(ints[5]);
      item.cache_hit_pct = hit_pct(item.cache_read_tokens, ints[6]);
      item.official_cost_usd = six(*official);
      item.paid_cost_usd = six(*paid);
      item.first_at = *first_at;
      item.last_at = *last_at;
      // GROUP_CONCAT joins distinct values with ",", which is what this splitter expects.
      item.models = usage_overview::parse_comma_list(*models);
      item.providers = usage_overview::parse_comma_list(*providers);
      // When a thread has several project directories, MAX in the query picks the one that sorts
      // last as text.
      item.project_dir = std::move(*project);
      out.items.push_back(std::move(item));
    }
  }
  UsageCostTotals unattributed, window;
  {
    auto lock = db.lock(kTarget);
    auto u = sum_usage(lock.conn(), "(thread_id IS NULL OR thread_id = '') AND created_at >= ?1", {since});
    if (!u) return fail(u.error());
    // Covers the whole window regardless of the row limit, so the totals can exceed the sum of the
    // listed threads.
    auto w = sum_usage(lock.conn(), "created_at >= ?1", {since});
    if (!w) return fail(w.error());
    unattributed = std::move(*u);
    window = std::move(*w);
  }
  std::vector<codex_thread_names::ThreadRequest> requests;
  requests.reserve(out.items.size());
  for (const auto& item : out.items) requests.push_back({item.thread_id, std::nullopt});
  if (!requests.empty()) {
    auto names = codex_thread_names::read_thread_names(requests);
    // Names are matched to items by position, so requests must keep the order of out.items; the
    // second bound covers a shorter result.
    for (std::size_t i = 0; i < out.items.size() && i < names.size(); ++i)
      out.items[i].thread_name = names[i].thread_name;
  }
  const double u_total = real_of(unattributed.total_cost_usd),
               u_official = real_of(unattributed.official_cost_usd);
  const double w_total = real_of(window.total_cost_usd), w_official = real_of(window.official_cost_usd);
  out.unattributed.requests = unattributed.requests;
  // Paid cost is what remains after the official share: a total of 1.250000 with 0.500000 official
  // gives 0.750000.
  out.unattributed.paid_cost_usd = six(u_total - u_official);
  out.unattributed.official_cost_usd = six(u_official);
  out.total_paid_cost_usd = six(w_total - w_official);
  out.total_official_cost_usd = six(w_official);
  return out;
}

}  // namespace larkspan::usage_sessions
