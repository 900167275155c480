/*
 * Sums the filtered usage log into an overview with totals, a time trend and breakdowns by
 * provider and model, and lists the providers that match a filter. The overview first settles its
 * time window and lays out empty buckets, then makes one scan in which an SQL function hands each
 * row to an in-memory fold. The folded groups are sorted by their texts, checked for a price and
 * added to the summary, the buckets and the breakdowns through the same routine. All reads of one
 * call run under one database lock. Sums held in 64-bit integers clamp at their limits instead of
 * wrapping.
 */
#include "usage/usage_overview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

#include "base/support/text.hpp"
#include "database/dao/queries.hpp"
#include "database/usage_sql.hpp"
#include "proxy/usage/usage_stats/usage_stats.hpp"

namespace larkspan::usage_overview {

namespace {

using request_log_view::RequestLogListQuery;

constexpr std::string_view kTarget = "lk_dev_lib::services::usage_overview";
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// An addition overflows only when both operands have the same sign, so the sign of b alone picks
// the limit: kMax plus 1 stays kMax, kMin plus -1 stays kMin.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}
// Here a positive b means the result fell below the minimum, so the limits are the other way round
// than in sat_add.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? kMin : kMax;
  return out;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Counts below 1 become 0, so a negative sum cannot turn into a huge unsigned number.
std::uint64_t positive(std::int64_t v) { return v < 1 ? 0 : static_cast<std::uint64_t>(v); }

/// A nano-dollar amount as plain decimal text without trailing fractional
/// zeros ("0" for zero, "-0.5", "12.000000001").
std::string nano_dollars_text(__int128 nanos) {
  if (nanos == 0) return "0";
  const bool negative = nanos < 0;
  // The sign is dropped in unsigned arithmetic because the most negative 128-bit value has no
  // positive counterpart in the signed type.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(nanos) : nanos;
  // A 128-bit magnitude has at most 39 decimal digits, so 48 places are enough.
  char digits[48];
  int n = 0;
  // Digits are stored lowest first: places 0 to 8 are the fraction and place 9 is the dollar
  // digit. For -500000000 only place 8 holds a 5, the padding supplies the 0 at place 9, and the
  // result is "-0.5".
  while (magnitude != 0) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  while (n < 10) digits[n++] = '0';  // at least one digit before the point
  int last_fraction = 0;             // fractional digits below this one are zeros
  while (last_fraction < 9 && digits[last_fraction] == '0') ++last_fraction;
  std::string out;
  if (negative) out.push_back('-');
  for (int i = n - 1; i >= 9; --i) out.push_back(digits[i]);
  // For a whole amount last_fraction reaches 9 and the point is left out, so 3000000000 gives "3".
  if (last_fraction < 9) {
    out.push_back('.');
    for (int i = 8; i >= last_fraction; --i) out.push_back(digits[i]);
  }
  return out;
}

boost::json::object totals_object(const UsageTotals& t) { return record::to_value(t).as_object(); }

boost::json::value group_json(const UsageGroup& g) {
  boost::json::object out;
  out["id"] = g.id;
  if (g.name) out["name"] = *g.name;
  // The totals are merged into the group's own object instead of nested, so a totals field called
  // "id" or "name" would overwrite the group's.
  for (auto& kv : totals_object(g.totals)) out[kv.key()] = kv.value();
  return out;
}

}  // namespace

// Adds one group's sums to the running totals. The hit rate and the cost texts are derived from
// the totals so far, so they are current after each call and need no closing step.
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
  // Output tokens are left out, since the rate is the share of prompt tokens served from cache.
  // With 300 fresh, 100 read and none created it is 100 * 100 / 400 = 25. Without prompt tokens
  // there is no rate, which avoids a division by zero.
  const auto prompt = input_tokens + cache_read_tokens + cache_creation_tokens;
  cache_hit_rate = prompt == 0 ? std::nullopt
                               : std::optional<double>(static_cast<double>(cache_read_tokens) * 100.0 /
                                                       static_cast<double>(prompt));
  // A row's cost goes to one of the two sums, so they can be added without counting a cost twice.
  // The sum is kept in nano-dollars and the text is rendered anew, so repeated adding brings no
  // rounding drift.
  if (row.official) {
    official_cost_nanos += row.cost_nanos;
    official_cost_usd = nano_dollars_text(official_cost_nanos);
  } else {
    estimated_cost_nanos += row.cost_nanos;
    estimated_cost_usd = nano_dollars_text(estimated_cost_nanos);
  }
  unpriced_requests += positive(row.unpriced);
  if (row.proxy) {
    proxy_requests += count;
  } else {
    session_requests += count;
  }
  // A row may be neither success nor error, so the two counts need not add up to requests.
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
    // The totals sit beside startAt in the same object, as they do beside the id in group_json.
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
  // std::from_chars does not accept a leading plus, so it is skipped by hand.
  if (*first == '+') ++first;  // a leading plus sign is part of the decimal form
  auto [ptr, ec] = std::from_chars(first, last, v);
  // The number must use up the whole text: "120" and "+120" give 120, while "120s", "+" and values
  // beyond 64 bits give nothing.
  if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
  return v;
}

// Spans of up to eight days get hourly buckets, at most 192 of them. Longer spans get whole days,
// rounded up so that the trend stays near 366 points: 366 days give (366 + 365) / 366 = 1 day a
// bucket, 367 days give 2. The span is expected to be positive.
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
    // Without a further comma, find returns npos and substr takes the whole rest. Blank parts are
    // dropped, so " a, ,b" gives "a" and "b".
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
  // The name is set only when the id is new, so the first caller decides it and later names are
  // ignored. The reference stays valid while other ids are added, because map nodes do not move.
  UsageGroup& get(const std::string& id, const std::optional<std::string>& name) {
    auto [it, fresh] = by_id.try_emplace(id);
    if (fresh) {
      it->second.id = id;
      it->second.name = name;
    }
    return it->second;
  }
  // Moves the groups out, so it is meant to be called once, after the last get. The busiest group
  // comes first and equal counts are ordered by id, which makes the result repeatable.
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
    // A missing setting leaves last_synced_at absent, and so does a text that is not a number;
    // neither makes the overview fail.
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

/// Every provider's name by (id, application).
using ProviderNames = std::map<std::pair<std::string, std::string>, std::optional<std::string>>;

AppResult<ProviderNames> provider_names(database::Connection& conn) {
  auto stmt = conn.prepare("SELECT id, app_type, name FROM providers");
  if (!stmt) return fail(stmt.error());
  ProviderNames out;
  auto read = stmt->each_row([&]() -> AppResult<void> {
    auto id = stmt->column_opt_text(0);
    auto app = stmt->column_opt_text(1);
    auto name = stmt->column_opt_text(2);
    if (!id) return fail(id.error());
    if (!app) return fail(app.error());
    if (!name) return fail(name.error());
    // A row without an id or application cannot be matched and is skipped. A provider with a NULL
    // name is kept with an empty optional.
    if (*id && *app) out.emplace(std::pair(std::move(**id), std::move(**app)), std::move(*name));
    return {};
  });
  if (!read) return fail(read.error());
  return out;
}

/// Where the overview's rows meet: provider, its name, model, pricing model,
/// source, outcome and time bucket. Texts are numbered by `GroupedRows`.
struct GroupKey {
  int provider = 0;
  int name = -1;  ///< -1: the provider has no name
  int model = 0;
  int pricing_model = 0;
  int source = 0;
  // A missing status stays apart from status 0 here, as in an SQL GROUP BY, and so does a missing
  // bucket.
  std::optional<std::int64_t> status;
  bool has_error = false;
  std::optional<std::int64_t> bucket;
  bool operator==(const GroupKey&) const = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const {
    std::size_t h = 1469598103934665603ULL;
    // The fields are folded in one after the other, so equal values in different fields still give
    // different hashes. A collision costs time but no correctness, since GroupKey's equality
    // decides.
    const auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
    mix(static_cast<std::uint64_t>(k.provider));
    mix(static_cast<std::uint64_t>(k.name));
    mix(static_cast<std::uint64_t>(k.model));
    mix(static_cast<std::uint64_t>(k.pricing_model));
    mix(static_cast<std::uint64_t>(k.source));
    // An absent status mixes in a constant of its own, so it does not hash like status 0.
    mix(k.status ? static_cast<std::uint64_t>(*k.status) : 0x9e3779b97f4a7c15ULL);
    mix(k.has_error ? 1 : 0);
    mix(k.bucket ? static_cast<std::uint64_t>(*k.bucket) : 0x9e3779b97f4a7c15ULL);
    return h;
  }
};

/// The sums of one group, as SQL's SUM and COUNT would give them.
struct GroupSums {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_creation = 0;
  std::int64_t cost_nanos = 0;
  std::int64_t requests = 0;
  std::int64_t zero_cost = 0;
};

/// SQLite's CAST(ROUND(dollars * 1000000000.0) AS INTEGER): halves away from
/// zero, values beyond 2^52 left as they are (they hold no fraction), then
/// clamped to the 64-bit range.
std::int64_t rounded_nanos(double dollars) {
  double r = dollars * 1000000000.0;
  // Half is added away from zero and the cast cuts off the fraction, so 2.5 becomes 3 and -2.5
  // becomes -3.
  if (r >= -4503599627370496.0 && r <= 4503599627370496.0)
    r = static_cast<double>(static_cast<std::int64_t>(r + (r < 0 ? -0.5 : 0.5)));
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined. kMax becomes 2^63 as a double, one more than fits, so the upper test has to
  // include equality.
  if (r <= static_cast<double>(kMin)) return kMin;
  if (r >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::int64_t>(r);
}

/// The overview's rows summed into their groups as they are stepped through,
/// each text kept once.
class GroupedRows {
 public:
  // The names are held by reference and must outlive this object.
  explicit GroupedRows(const ProviderNames& names) : names_(names) {}

  /// Adds one row of the overview's scan.
  AppResult<void> add(const database::FunctionArgs& row) {
    // Every column is read before a group is touched, so a row that fails adds nothing to the
    // sums. The column numbers follow the argument order of lk_usage_overview_row in
    // query_overview: texts at 0 to 4, status, error and bucket at 5 to 7, tokens at 8 to 11, cost
    // at 12.
    GroupKey key;
    auto provider = required_text(row, 0);
    if (!provider) return fail(provider.error());
    key.provider = *provider;
    auto app = row.opt_view(1);
    if (!app) return fail(app.error());
    // A NULL application becomes -1, for which name_of finds no name.
    const int app_id = *app ? intern(**app) : -1;
    key.name = name_of(key.provider, app_id);
    for (auto [column, id] : {std::pair{2, &key.model}, {3, &key.pricing_model}, {4, &key.source}}) {
      auto text = required_text(row, column);
      if (!text) return fail(text.error());
      *id = *text;
    }
    auto status = row.opt_int(5);
    auto has_error = row.opt_int(6);
    auto bucket = row.opt_int(7);
    if (!status) return fail(status.error());
    if (!has_error) return fail(has_error.error());
    if (!bucket) return fail(bucket.error());
    key.status = *status;
    key.has_error = has_error->value_or(0) != 0;
    key.bucket = *bucket;
    std::optional<std::int64_t> tokens[4];  // fresh input, output, cache read, cache creation
    for (int i = 0; i < 4; ++i) {
      auto v = row.opt_int(8 + i);
      if (!v) return fail(v.error());
      tokens[i] = *v;
    }
    auto cost = row.opt_real(12);
    if (!cost) return fail(cost.error());
    const std::optional<double> dollars = *cost;
    // The first row of a key creates its sums at zero.
    GroupSums& sums = groups_[key];
    // A NULL count adds nothing to the sum, as in SQL, but the optional is kept because the
    // zero-cost test below must tell NULL from 0.
    add_to(sums.input, tokens[0].value_or(0));
    add_to(sums.output, tokens[1].value_or(0));
    add_to(sums.cache_read, tokens[2].value_or(0));
    add_to(sums.cache_creation, tokens[3].value_or(0));
    if (dollars) {
      add_to(sums.cost_nanos, rounded_nanos(*dollars));
      // A zero cost beside tokens: unpriced unless the model has a price. Any
      // missing figure makes the test unknown, which counts as no.
      if (*dollars == 0.0 && tokens[0] && tokens[1] && tokens[2] && tokens[3]) {
        // Four 64-bit counts can exceed 64 bits, so they are added in 128.
        const __int128 total = static_cast<__int128>(*tokens[0]) + *tokens[1] + *tokens[2] + *tokens[3];
        if (total > 0) add_to(sums.zero_cost, 1);
      }
    }
    add_to(sums.requests, 1);
    return {};
  }

  /// The groups in the order of their texts (provider, name with none first,
  /// model, pricing model, source), then outcome and bucket.
  std::vector<std::pair<GroupKey, GroupSums>> in_order() const {
    std::vector<std::pair<GroupKey, GroupSums>> out(groups_.begin(), groups_.end());
    // Ids are given in order of first sight and say nothing about order, so the texts themselves
    // are compared. The views point into texts_ and copy nothing; an absent name sorts before any
    // other.
    const auto rank = [this](const GroupKey& k) {
      const auto named = [this](int id) { return id < 0 ? std::optional<std::string_view>{} : text(id); };
      return std::tuple(std::string_view(text(k.provider)), named(k.name), std::string_view(text(k.model)),
                        std::string_view(text(k.pricing_model)), std::string_view(text(k.source)), k.status,
                        k.has_error, k.bucket);
    };
    // The hash map's order is arbitrary. Sorting fixes which of a provider's names Groups::get
    // meets first, so the same data gives the same result.
    std::sort(out.begin(), out.end(),
              [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    return out;
  }

  // Takes an id from intern without a range check; -1 for "no name" has to go through name()
  // instead.
  const std::string& text(int id) const { return texts_[static_cast<std::size_t>(id)]; }
  std::optional<std::string> name(int id) const {
    if (id < 0) return std::nullopt;
    return text(id);
  }

 private:
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };

  static void add_to(std::int64_t& sum, std::int64_t value) {
    // On overflow the builtin has already stored the wrapped value, so it is replaced by the limit
    // on the side of the added value.
    if (__builtin_add_overflow(sum, value, &sum)) sum = value > 0 ? kMax : kMin;
  }

  int intern(std::string_view text) {
    if (auto it = ids_.find(text); it != ids_.end()) return it->second;
    const int id = static_cast<int>(texts_.size());
    texts_.emplace_back(text);
    // The key must view the stored copy, not the argument, whose memory belongs to the caller. A
    // deque does not move its elements when it grows at the end, so earlier keys stay valid.
    ids_.emplace(texts_.back(), id);
    return id;
  }

  AppResult<int> required_text(const database::FunctionArgs& row, int index) {
    auto text = row.opt_view(index);
    if (!text) return fail(text.error());
    // A NULL in one of the grouping texts is an error and not a group of its own. The query
    // already replaces a NULL pricing model and source, which leaves the provider and model
    // columns to trip this.
    if (!*text)
      return fail(AppError::database(fmt::format("Invalid argument type NULL at index: {}", index)));
    return intern(**text);
  }

  /// The provider's name for this application, numbered like the other texts.
  int name_of(int provider, int app) {
    const auto pair = std::pair(provider, app);
    // The memo spares building two strings and searching the names for each row. Pairs without a
    // name are remembered as -1 as well.
    if (auto it = name_ids_.find(pair); it != name_ids_.end()) return it->second;
    int id = -1;
    if (app >= 0) {
      auto it = names_.find(std::pair(text(provider), text(app)));
      // An unknown provider and a provider with a NULL name both end as -1.
      if (it != names_.end() && it->second) id = intern(*it->second);
    }
    name_ids_.emplace(pair, id);
    return id;
  }

  const ProviderNames& names_;
  std::deque<std::string> texts_;  // stable: the index below holds views of them
  std::unordered_map<std::string_view, int, ViewHash, std::equal_to<>> ids_;
  std::map<std::pair<int, int>, int> name_ids_;
  std::unordered_map<GroupKey, GroupSums, GroupKeyHash> groups_;
};

}  // namespace

AppResult<UsageOverview> query_overview(database::Database& db, const RequestLogListQuery& query) {
  // The time is read once and used for both the filter and the window, so the start computed below
  // equals the bound in the filter.
  const std::int64_t now = unix_now();
  auto filter = request_log_view::build_filters(query, now, true);
  auto lock = db.lock(kTarget);
  auto& conn = lock.conn();
  if (auto ok = request_log_view::choose_provider_access(conn, filter); !ok) return fail(ok.error());
  // Joined after the access choice, which may have rewritten the first fragment. Since
  // de-duplication is on, there is at least one fragment to follow WHERE.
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
    // The condition appears twice in the statement, so its values are bound twice: with three
    // values the first copy takes places 1 to 3 and the second 4 to 6.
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
  // The start is the first of these that is given: start_at, the relative span, the oldest
  // matching row, and for an empty result one day before now.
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
  // The end is exclusive, so 1 is added to keep the newest second inside. Rows stamped ahead of
  // the clock stretch it: with now at 1000 and a newest row at 1005 the window ends at 1006.
  const std::int64_t end = query.end_at ? *query.end_at : sat_add(std::max(now, max_at.value_or(now)), 1);
  // A positive span is what bucket_interval and the loop below rely on; without this test an
  // inverted range would give an empty trend.
  if (end <= start) return fail(AppError::invalid_input("结束时间必须晚于开始时间"));

  UsageOverview out;
  const std::int64_t interval = bucket_interval(sat_sub(end, start));
  out.interval_seconds = interval;
  std::unordered_map<std::int64_t, std::size_t> bucket_index;
  // Buckets are counted from start and not from full hours or midnight. With a start of 100, an
  // end of 7300 and an interval of 3600 they begin at 100 and 3700. Each is added now, so quiet
  // periods show as zeros.
  for (std::int64_t at = start; at < end;) {
    bucket_index.emplace(at, out.trend.size());
    out.trend.push_back(UsageTrendPoint{at, {}});
    const std::int64_t next = sat_add(at, interval);
    // Near the 64-bit limit sat_add stops growing, and without this exit the loop would not end.
    if (next == at || next == kMax) break;
    at = next;
  }

  // The window's rows are read once in storage (or time-index) order and
  // summed here into their groups; the names of the few providers are joined
  // afterwards. A GROUP BY of that many rows would sort them all first.
  auto names = provider_names(conn);
  if (!names) return fail(names.error());
  const std::string fresh = database::usage_sql::fresh_input_tokens_sql("l");
  // The fresh input and the cost are each worked out once a row; the rounding
  // to nano-dollars and the zero-cost test follow SQLite's ROUND, CAST and
  // NULL rules (see `GroupedRows::add`). The engine hands each row to the
  // fold as it reads it.
  GroupedRows grouped(*names);
  // The callback holds grouped by reference, so the function must not be called once grouped is
  // gone. The 13 has to agree with the arguments in the SQL below and the columns GroupedRows::add
  // reads.
  auto fold =
      conn.define_row_function("lk_usage_overview_row", 13,
                               [&grouped](const database::FunctionArgs& row) { return grouped.add(row); });
  if (!fold) return fail(fold.error());
  // COUNT is there to call the function for each matching row; its own result is not used. Integer
  // division maps a time to the start of its bucket: with a start of 100 and an interval of 3600,
  // time 5000 gives 100 + 4900 / 3600 * 3600 = 3700, a key of bucket_index.
  const std::string sql = fmt::format(
      "SELECT COUNT(lk_usage_overview_row(l.provider_id, l.app_type, l.model, COALESCE(l.pricing_model, "
      "l.model), COALESCE(l.data_source, 'proxy'), l.status_code, l.error_message IS NOT NULL, {0} + "
      "(l.created_at - {0}) / {1} * {1}, {2}, l.output_tokens, l.cache_read_tokens, l.cache_creation_tokens, "
      "CAST(l.total_cost_usd AS REAL))) FROM proxy_request_logs l WHERE {3}",
      start, interval, fresh, where);
  {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto b = request_log_view::bind_values(*stmt, filter.values); !b) return fail(b.error());
    if (auto ran = stmt->run(); !ran) return fail(ran.error());
  }

  // One pricing model recurs across buckets, providers and outcomes, so its price is looked up
  // once and a missing price is remembered too.
  std::unordered_map<std::string, bool> priced_memo;
  Groups providers, models;
  for (const auto& [key, sums] : grouped.in_order()) {
    const std::string& provider_id = grouped.text(key.provider);
    const std::string& pricing_model = grouped.text(key.pricing_model);
    bool priced = false;
    if (auto it = priced_memo.find(pricing_model); it != priced_memo.end()) {
      priced = it->second;
    } else {
      // An empty model name has no price, so the lookup is skipped.
      if (!pricing_model.empty()) {
        auto found = services::usage_stats::lookup_model_pricing(conn, pricing_model);
        if (!found) return fail(found.error());
        priced = found->has_value();
      }
      priced_memo.emplace(pricing_model, priced);
    }
    const std::int64_t status = key.status.value_or(0);
    UsageRowContribution row;
    row.input = sums.input;
    row.output = sums.output;
    row.cache_read = sums.cache_read;
    row.cache_creation = sums.cache_creation;
    row.cost_nanos = sums.cost_nanos;
    row.requests = sums.requests;
    // A zero cost counts as unpriced only when the model has no price now; with a price, the zero
    // is taken as the real cost.
    row.unpriced = priced ? 0 : sums.zero_cost;
    row.official = provider_id == "codex-official";
    row.proxy = grouped.text(key.source) == "proxy";
    // Outcomes are judged for proxied rows alone. A 302 is a success, a 404 an error, a 200 with a
    // message an error, and a missing status without a message is neither.
    if (row.proxy) {
      row.success = status >= 200 && status <= 399 && !key.has_error;
      row.error = status >= 400 || key.has_error;
    }
    // The same contribution feeds the summary, one provider and one model, so each breakdown adds
    // up to the summary.
    out.summary.add_row(row);
    // A row without a time or outside the laid-out buckets is left out of the trend but still
    // counts elsewhere.
    if (key.bucket) {
      if (auto it = bucket_index.find(*key.bucket); it != bucket_index.end())
        out.trend[it->second].totals.add_row(row);
    }
    providers.get(provider_id, grouped.name(key.name)).totals.add_row(row);
    models.get(grouped.text(key.model), std::nullopt).totals.add_row(row);
  }
  // The sync figures describe the whole store and do not depend on the filter.
  auto sync = sync_info(conn);
  if (!sync) return fail(sync.error());
  out.sync = *sync;
  out.providers = providers.sorted();
  out.models = models.sorted();
  return out;
}

// Lists the providers with matching rows, busiest first and equal counts by id. The inner query
// counts per provider and application, because a name belongs to that pair. The outer one merges a
// provider's applications, adds up their counts and takes MAX of the names, which skips NULLs and,
// of several names, picks the last in sort order.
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
