#include "usage/cost_backfill.hpp"

#include <spdlog/spdlog.h>

#include <vector>

#include "proxy/usage/usage_stats/usage_stats.hpp"
#include "usage/request_log_view.hpp"

namespace larkspan::services::usage_stats {

namespace {

using proxy::usage::Decimal;
using request_log_view::RequestLogEntry;

constexpr std::string_view kTarget = "lk_dev_lib::services::usage_stats";

AppError with_head(std::string_view head, const AppError& e) {
  return AppError::database(std::string(head) + "\n" +
                            (e.kind == AppErrorKind::DatabaseError ? e.message : e.display()));
}

AppResult<std::vector<RequestLogEntry>> candidates(database::Connection& conn) {
  const std::string sql = "SELECT " + request_log_view::entry_columns("proxy_request_logs", "NULL") +
                          " FROM proxy_request_logs WHERE CAST(total_cost_usd AS REAL) <= 0 AND (input_tokens > 0 "
                          "OR output_tokens > 0 OR cache_read_tokens > 0 OR cache_creation_tokens > 0)";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  std::vector<RequestLogEntry> rows;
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

std::uint64_t fresh_input(const RequestLogEntry& e) {
  std::uint64_t input = e.input_tokens;
  const bool includes_cache = e.app_type == "codex" || e.app_type == "gemini" || e.app_type == "grokbuild";
  if (!includes_cache || e.input_token_semantics == 2) return input;
  input = input > e.cache_read_tokens ? input - e.cache_read_tokens : 0;
  if (e.input_token_semantics == 1) input = input > e.cache_creation_tokens ? input - e.cache_creation_tokens : 0;
  return input;
}

AppResult<Decimal> part_cost(std::uint64_t tokens, const Decimal& price) {
  static const Decimal kMillion = Decimal::from_integer(1'000'000);
  auto product = Decimal::from_unsigned(tokens).mul(price);
  if (!product) return product;
  return product->div(kMillion);
}

}  // namespace

std::string truncate_six(const Decimal& value) {
  std::string s = value.to_string();
  const auto dot = s.find('.');
  std::string whole = dot == std::string::npos ? s : s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  frac.resize(6, '0');
  return whole + "." + frac;
}

AppResult<std::optional<PricingRates>> lookup_pricing_rates_cached(database::Connection& conn, PricingMemo& memo,
                                                                   const std::string& model) {
  if (auto it = memo.find(model); it != memo.end()) return it->second;
  auto row = lookup_model_pricing(conn, model);
  if (!row) return fail(row.error());
  if (!*row) {
    memo.emplace(model, std::nullopt);
    return std::optional<PricingRates>{};
  }
  const std::pair<std::string_view, const std::string*> prices[] = {{"读取输入价格失败。", &(*row)->input},
                                                                    {"读取输出价格失败。", &(*row)->output},
                                                                    {"读取缓存读取价格失败。", &(*row)->cache_read},
                                                                    {"读取缓存写入价格失败。", &(*row)->cache_creation}};
  Decimal parsed[4];
  for (int i = 0; i < 4; ++i) {
    auto d = Decimal::parse(*prices[i].second);
    if (!d) return fail(AppError::database(std::string(prices[i].first) + "\n" + d.error().display()));
    parsed[i] = *d;
  }
  PricingRates rates{parsed[0], parsed[1], parsed[2], parsed[3]};
  memo.emplace(model, rates);
  return std::optional<PricingRates>{rates};
}

AppResult<std::uint64_t> backfill_costs_locked(database::Connection& conn) {
  auto rows = candidates(conn);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::uint64_t{0};
  auto tx = database::Transaction::begin(conn);
  if (!tx) return fail(with_head("启动用量成本回填事务失败。", tx.error()));
  auto update = conn.prepare(
      "UPDATE proxy_request_logs SET input_cost_usd = ?1, output_cost_usd = ?2, cache_read_cost_usd = ?3, "
      "cache_creation_cost_usd = ?4, total_cost_usd = ?5 WHERE request_id = ?6");
  if (!update) return fail(with_head("更新请求成本失败。", update.error()));
  PricingMemo memo;
  std::uint64_t updated = 0;
  for (const auto& e : *rows) {
    auto total = Decimal::parse(e.total_cost_usd);
    if (total && total->compare(Decimal{}) > 0) continue;
    if (e.input_tokens == 0 && e.output_tokens == 0 && e.cache_read_tokens == 0 && e.cache_creation_tokens == 0)
      continue;
    std::optional<PricingRates> rates;
    if (e.pricing_model && !is_unknown_model(*e.pricing_model)) {
      auto r = lookup_pricing_rates_cached(conn, memo, *e.pricing_model);
      if (!r) return fail(r.error());
      rates = *r;
    } else {
      auto r = lookup_pricing_rates_cached(conn, memo, e.model);
      if (!r) return fail(r.error());
      rates = *r;
      if (!rates && is_unknown_model(e.model) && e.request_model && *e.request_model != e.model) {
        auto q = lookup_pricing_rates_cached(conn, memo, *e.request_model);
        if (!q) return fail(q.error());
        rates = *q;
      }
    }
    if (!rates) continue;
    Decimal multiplier = Decimal::from_integer(1);
    if (auto m = Decimal::parse(e.cost_multiplier)) {
      multiplier = *m;
    } else {
      spdlog::warn("历史用量倍率解析失败 request_id={}: {} - {}", e.request_id, e.cost_multiplier, m.error().display());
    }
    auto input = part_cost(fresh_input(e), rates->input);
    auto output = part_cost(e.output_tokens, rates->output);
    auto read = part_cost(e.cache_read_tokens, rates->cache_read);
    auto creation = part_cost(e.cache_creation_tokens, rates->cache_creation);
    if (!input || !output || !read || !creation) continue;  // beyond the decimal range: left unpriced
    auto sum = input->add(*output);
    if (sum) sum = sum->add(*read);
    if (sum) sum = sum->add(*creation);
    if (sum) sum = sum->mul(multiplier);
    if (!sum || sum->is_zero()) continue;
    auto bound = update->bind_all(truncate_six(*input), truncate_six(*output), truncate_six(*read),
                                  truncate_six(*creation), truncate_six(*sum), e.request_id);
    if (!bound) return fail(with_head("更新请求成本失败。", bound.error()));
    auto ran = update->run();
    if (!ran) return fail(with_head("更新请求成本失败。", ran.error()));
    if (auto reset = update->reset(); !reset) return fail(with_head("更新请求成本失败。", reset.error()));
    ++updated;
  }
  if (auto c = tx->commit(); !c) return fail(with_head("提交用量成本回填事务失败。", c.error()));
  if (updated > 0) spdlog::info("已回填 {} 条缺失的用量成本", updated);
  return updated;
}

AppResult<std::uint64_t> backfill_costs(database::Database& db) {
  auto lock = db.lock(kTarget);
  return backfill_costs_locked(lock.conn());
}

}  // namespace larkspan::services::usage_stats
