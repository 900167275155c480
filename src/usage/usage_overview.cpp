#include "usage/usage_overview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <unordered_map>

#include "base/support/text.hpp"
#include "database/dao/queries.hpp"
#include "database/usage_sql.hpp"
#include "proxy/usage/decimal.hpp"
#include "proxy/usage/usage_stats/usage_stats.hpp"

namespace larkspan::usage_overview {

namespace {

using proxy::usage::Decimal;
using request_log_view::RequestLogListQuery;

constexpr std::string_view kTarget = "lk_dev_lib::services::usage_overview";
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? kMin : kMax;
  return out;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t positive(std::int64_t v) { return v < 1 ? 0 : static_cast<std::uint64_t>(v); }

/// Plain decimal text without trailing fractional zeros; "0" for zero.
std::string trimmed(const Decimal& d) {
  if (d.is_zero()) return "0";
  std::string s = d.to_string();
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

void add_nanos(std::string& text, std::int64_t nanos) {
  static const Decimal kNano = *Decimal::parse("0.000000001");
  auto current = Decimal::parse(text);
  Decimal base = current ? *current : Decimal{};
  auto amount = Decimal::from_integer(nanos).mul(kNano);
  if (!amount) return;
  auto sum = base.add(*amount);
  if (sum) text = trimmed(*sum);
}

boost::json::object totals_object(const UsageTotals& t) { return record::to_value(t).as_object(); }

boost::json::value group_json(const UsageGroup& g) {
  boost::json::object out;
  out["id"] = g.id;
  if (g.name) out["name"] = *g.name;
  for (auto& kv : totals_object(g.totals)) out[kv.key()] = kv.value();
  return out;
}

}  // namespace

void UsageTotals::add_row(const UsageRowContribution& row) {
  const auto count = positive(row.requests);
  const auto input = positive(row.input);
  const auto output = positive(row.output);
  const auto read = positive(row.cache_read);
  const auto creation = positive(row.cache_creation);
  requests += count;
  input_tokens += input;
  output_tokens += output;
  cache_read_tokens += read;
  cache_creation_tokens += creation;
  total_tokens += input + output + read + creation;
  const auto prompt = input_tokens + cache_read_tokens + cache_creation_tokens;
  cache_hit_rate = prompt == 0 ? std::nullopt
                               : std::optional<double>(static_cast<double>(cache_read_tokens) * 100.0 /
                                                       static_cast<double>(prompt));
  add_nanos(row.official ? official_cost_usd : estimated_cost_usd, row.cost_nanos);
  unpriced_requests += positive(row.unpriced);
  if (row.proxy) {
    proxy_requests += count;
  } else {
    session_requests += count;
  }
  if (row.success) success_requests += count;
  if (row.error) error_requests += count;
}

boost::json::value to_json(const UsageOverview& o) {
  boost::json::object out;
  out["summary"] = record::to_value(o.summary);
  boost::json::array trend;
  for (const auto& p : o.trend) {
    boost::json::object point;
    point["startAt"] = p.start_at;
    for (auto& kv : totals_object(p.totals)) point[kv.key()] = kv.value();
    trend.push_back(std::move(point));
  }
  out["trend"] = std::move(trend);
  out["intervalSeconds"] = o.interval_seconds;
  boost::json::array providers, models;
  for (const auto& g : o.providers) providers.push_back(group_json(g));
  for (const auto& g : o.models) models.push_back(group_json(g));
  out["providers"] = std::move(providers);
  out["models"] = std::move(models);
  out["sync"] = record::to_value(o.sync);
  return out;
}

std::optional<std::int64_t> parse_synced_at(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  if (*first == '+') ++first;  // a leading plus sign is part of the decimal form
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
  return v;
}

std::int64_t bucket_interval(std::int64_t span) {
  if (span <= 691'200) return 3600;
  return ((span / 86'400) + 365) / 366 * 86'400;
}

std::vector<std::string> parse_comma_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest = *text;
  for (;;) {
    const auto comma = rest.find(',');
    auto part = text::trim(rest.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

struct Groups {
  std::map<std::string, UsageGroup> by_id;
  UsageGroup& get(const std::string& id, const std::optional<std::string>& name) {
    auto [it, fresh] = by_id.try_emplace(id);
    if (fresh) {
      it->second.id = id;
      it->second.name = name;
    }
    return it->second;
  }
  std::vector<UsageGroup> sorted() {
    std::vector<UsageGroup> out;
    out.reserve(by_id.size());
    for (auto& [_, g] : by_id) out.push_back(std::move(g));
    std::stable_sort(out.begin(), out.end(), [](const UsageGroup& a, const UsageGroup& b) {
      if (a.totals.requests != b.totals.requests) return a.totals.requests > b.totals.requests;
      return a.id < b.id;
    });
    return out;
  }
};

AppResult<UsageSyncInfo> sync_info(database::Connection& conn) {
  UsageSyncInfo info;
  {
    auto stmt = conn.prepare("SELECT value FROM settings WHERE key='codex_usage_last_synced_at'");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) {
      auto text = stmt->column_opt_text(0);
      if (!text) return fail(text.error());
      info.last_synced_at = parse_synced_at(*text);
    }
  }
  auto files = conn.query_int("SELECT COUNT(*) FROM codex_usage_files");
  if (!files) return fail(files.error());
  auto records = database::dao::queries::count_session_request_logs(conn);
  if (!records) return fail(records.error());
  info.files = positive(*files);
  info.records = positive(*records);
  return info;
}

}  // namespace

AppResult<UsageOverview> query_overview(database::Database& db, const RequestLogListQuery& query) {
  const std::int64_t now = unix_now();
  auto filter = request_log_view::build_filters(query, now, true);
  auto lock = db.lock(kTarget);
  auto& conn = lock.conn();
  if (auto ok = request_log_view::choose_provider_access(conn, filter); !ok) return fail(ok.error());
  const std::string where = filter.joined();

  // The oldest and newest matching times, each read as the first match of a
  // walk along the time index from its end (a MIN/MAX under this filter
  // would read every matching row).
  std::optional<std::int64_t> min_at, max_at;
  {
    auto stmt = conn.prepare(fmt::format(
        "SELECT (SELECT l.created_at FROM proxy_request_logs l WHERE {0} ORDER BY l.created_at LIMIT 1), "
        "(SELECT l.created_at FROM proxy_request_logs l WHERE {0} ORDER BY l.created_at DESC LIMIT 1)",
        where));
    if (!stmt) return fail(stmt.error());
    if (auto b = request_log_view::bind_values(*stmt, filter.values); !b) return fail(b.error());
    const int second = static_cast<int>(filter.values.size()) + 1;
    if (auto b = request_log_view::bind_values(*stmt, filter.values, second); !b) return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) {
      auto lo = stmt->column_opt_int(0);
      auto hi = stmt->column_opt_int(1);
      if (!lo) return fail(lo.error());
      if (!hi) return fail(hi.error());
      min_at = *lo;
      max_at = *hi;
    }
  }
  std::int64_t start = 0;
  if (query.start_at) {
    start = *query.start_at;
  } else if (query.within_seconds && *query.within_seconds > 0) {
    start = sat_sub(now, *query.within_seconds);
  } else if (min_at) {
    start = *min_at;
  } else {
    start = now - 86'400;
  }
  const std::int64_t end = query.end_at ? *query.end_at : sat_add(std::max(now, max_at.value_or(now)), 1);
  if (end <= start) return fail(AppError::invalid_input("结束时间必须晚于开始时间"));

  UsageOverview out;
  const std::int64_t interval = bucket_interval(sat_sub(end, start));
  out.interval_seconds = interval;
  std::unordered_map<std::int64_t, std::size_t> bucket_index;
  for (std::int64_t at = start; at < end;) {
    bucket_index.emplace(at, out.trend.size());
    out.trend.push_back(UsageTrendPoint{at, {}});
    const std::int64_t next = sat_add(at, interval);
    if (next == at || next == kMax) break;
    at = next;
  }

  // The rows are grouped first and the provider names joined to the few
  // groups afterwards, rather than looked up for every row. The unary plus
  // keeps the planner from reading the table in provider-index order to save
  // the grouping sort: that is a random read of every row, where the time
  // index (or the table itself) is read in storage order.
  const std::string fresh = database::usage_sql::fresh_input_tokens_sql("l");
  const std::string sql = fmt::format(
      "SELECT g.provider_id, p.name, g.model, g.pricing_model, g.source, g.status_code, g.has_error, "
      "g.bucket, "
      "SUM(g.fresh_input), SUM(g.output_tokens), SUM(g.cache_read_tokens), SUM(g.cache_creation_tokens), "
      "SUM(g.cost_nanos), SUM(g.requests), SUM(g.zero_cost) FROM (SELECT +l.provider_id AS provider_id, "
      "l.app_type AS app_type, l.model AS model, COALESCE(l.pricing_model, l.model) AS pricing_model, "
      "COALESCE(l.data_source, 'proxy') AS source, l.status_code AS status_code, l.error_message IS NOT NULL "
      "AS "
      "has_error, {0} + (l.created_at - {0}) / {1} * {1} AS bucket, SUM({2}) AS fresh_input, "
      "SUM(l.output_tokens) "
      "AS output_tokens, SUM(l.cache_read_tokens) AS cache_read_tokens, SUM(l.cache_creation_tokens) AS "
      "cache_creation_tokens, SUM(CAST(ROUND(CAST(l.total_cost_usd AS REAL) * 1000000000.0) AS INTEGER)) AS "
      "cost_nanos, COUNT(*) AS requests, SUM(CASE WHEN CAST(l.total_cost_usd AS REAL) = 0.0 AND ({2} + "
      "l.output_tokens + l.cache_read_tokens + l.cache_creation_tokens) > 0 THEN 1 ELSE 0 END) AS zero_cost "
      "FROM "
      "proxy_request_logs l WHERE {3} GROUP BY 1, 2, 3, 4, 5, 6, 7, 8) g LEFT JOIN providers p ON p.id = "
      "g.provider_id AND p.app_type = g.app_type GROUP BY 1, 2, 3, 4, 5, 6, 7, 8",
      start, interval, fresh, where);
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = request_log_view::bind_values(*stmt, filter.values); !b) return fail(b.error());

  std::unordered_map<std::string, bool> priced_memo;
  Groups providers, models;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto provider_id = stmt->column_text(0);
    auto provider_name = stmt->column_opt_text(1);
    auto model = stmt->column_text(2);
    auto pricing_model = stmt->column_text(3);
    auto source = stmt->column_text(4);
    if (!provider_id) return fail(provider_id.error());
    if (!provider_name) return fail(provider_name.error());
    if (!model) return fail(model.error());
    if (!pricing_model) return fail(pricing_model.error());
    if (!source) return fail(source.error());
    std::int64_t ints[10] = {};
    const int int_columns[10] = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    for (int i = 0; i < 10; ++i) {
      auto v = stmt->column_opt_int(int_columns[i]);
      if (!v) return fail(v.error());
      ints[i] = v->value_or(0);
    }
    const std::int64_t status = ints[0];
    const bool has_error = ints[1] != 0;
    const std::int64_t bucket = ints[2];

    bool priced = false;
    if (auto it = priced_memo.find(*pricing_model); it != priced_memo.end()) {
      priced = it->second;
    } else {
      if (!pricing_model->empty()) {
        auto found = services::usage_stats::lookup_model_pricing(conn, *pricing_model);
        if (!found) return fail(found.error());
        priced = found->has_value();
      }
      priced_memo.emplace(*pricing_model, priced);
    }
    UsageRowContribution row;
    row.input = ints[3];
    row.output = ints[4];
    row.cache_read = ints[5];
    row.cache_creation = ints[6];
    row.cost_nanos = ints[7];
    row.requests = ints[8];
    row.unpriced = priced ? 0 : ints[9];
    row.official = *provider_id == "codex-official";
    row.proxy = *source == "proxy";
    if (row.proxy) {
      row.success = status >= 200 && status <= 399 && !has_error;
      row.error = status >= 400 || has_error;
    }
    out.summary.add_row(row);
    if (auto it = bucket_index.find(bucket); it != bucket_index.end())
      out.trend[it->second].totals.add_row(row);
    providers.get(*provider_id, *provider_name).totals.add_row(row);
    models.get(*model, std::nullopt).totals.add_row(row);
  }
  auto sync = sync_info(conn);
  if (!sync) return fail(sync.error());
  out.sync = *sync;
  out.providers = providers.sorted();
  out.models = models.sorted();
  return out;
}

AppResult<UsageFacets> query_facets(database::Database& db, const RequestLogListQuery& query) {
  auto filter = request_log_view::build_filters(query, unix_now(), true);
  auto lock = db.lock(kTarget);
  if (auto ok = request_log_view::choose_provider_access(lock.conn(), filter); !ok) return fail(ok.error());
  // Counted per provider and application first, names joined afterwards; the
  // unary plus keeps the count off a random read in provider-index order (as
  // in the overview).
  auto stmt = lock->prepare(
      "SELECT g.provider_id, MAX(p.name) FROM (SELECT +l.provider_id AS provider_id, l.app_type AS app_type, "
      "COUNT(*) AS requests FROM proxy_request_logs l WHERE " +
      filter.joined() +
      " GROUP BY 1, 2) g LEFT JOIN providers p ON p.id = g.provider_id AND p.app_type = g.app_type GROUP BY "
      "g.provider_id ORDER BY SUM(g.requests) DESC, g.provider_id");
  if (!stmt) return fail(stmt.error());
  if (auto b = request_log_view::bind_values(*stmt, filter.values); !b) return fail(b.error());
  UsageFacets out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto id = stmt->column_text(0);
    auto name = stmt->column_opt_text(1);
    if (!id) return fail(id.error());
    if (!name) return fail(name.error());
    out.providers.push_back({std::move(*id), std::move(*name)});
  }
  return out;
}

}  // namespace larkspan::usage_overview
