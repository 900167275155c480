/*
 * Turns the usage of a relayed reply, or a failed request, into a stored row of the request log,
 * and works out the cost settings a price is built with. Both kinds of row end in
 * insert_usage_row, which settles what happens when a request id is already taken: skip, replace,
 * or store under a second key. It holds one database lock throughout, while the price lookup takes
 * and drops its own lock beforehand. Writes that changed the table are also reported to the
 * running totals. Unusable settings fall back to defaults; pricing and writing problems come back
 * as errors.
 */
#include "proxy/usage/logger/logger.hpp"

#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>

#include "base/support/json_text.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "database/dao/queries.hpp"
#include "database/request_log_totals.hpp"
#include "proxy/usage/usage_stats/usage_stats.hpp"

namespace larkspan::proxy::usage::logger {

namespace {

constexpr std::string_view kTarget = "lk_dev_lib::proxy::usage::logger";

// The stored columns that tell a repeat of the same usage from a different one under the same id.
// data_source stays optional because insert_usage_row reads a NULL there as "proxy".
struct StoredIdentity {
  std::optional<std::string> data_source;
  std::string app_type;
  std::string provider_id;
  std::string model;
  std::int64_t semantics = 0;
  std::int64_t input = 0, output = 0, cache_read = 0, cache_creation = 0, status = 0;
};

// Latency, costs, times and turn metadata are left out on purpose of the comparison: a second row
// with 100 input and 20 output tokens but another latency still counts as the same usage, while a
// changed status code does not. The data source is checked by the caller.
bool same_usage(const StoredIdentity& s, const UsageLogRow& row) {
  return s.semantics == input_token_semantics(row.app_type) && s.input == row.usage.input_tokens &&
         s.output == row.usage.output_tokens && s.cache_read == row.usage.cache_read_tokens &&
         s.cache_creation == row.usage.cache_creation_tokens && s.status == row.status_code &&
         s.app_type == row.app_type && s.provider_id == row.provider_id && s.model == row.model;
}

// Three outcomes: an error, an empty optional when no row has the id, or the stored row. It works
// on a bare connection, so the caller must already hold the database lock.
AppResult<std::optional<StoredIdentity>> find_usage_by_request_id(database::Connection& conn,
                                                                  std::string_view id) {
  auto failed = [](const AppError& e) {
    return fail(AppError::database("查询 usage request_id 失败。\n" + e.display()));
  };
  auto stmt = conn.prepare(
      "SELECT data_source, app_type, provider_id, model, input_token_semantics, input_tokens, output_tokens, "
      "cache_read_tokens, cache_creation_tokens, status_code FROM proxy_request_logs WHERE request_id = ?1");
  if (!stmt) return failed(stmt.error());
  if (auto b = stmt->bind_all_borrowed(id); !b) return failed(b.error());
  auto has = stmt->step();
  if (!has) return failed(has.error());
  if (!*has) return std::optional<StoredIdentity>{};
  StoredIdentity s;
  auto source = stmt->column_opt_text(0);
  if (!source) return failed(source.error());
  s.data_source = *source;
  // Columns 1 to 3 of the SELECT, in this order. The loops address columns by position, so a
  // column moved or added in the SQL must be moved here too, or values land in the wrong fields.
  std::string* texts[] = {&s.app_type, &s.provider_id, &s.model};
  for (int i = 0; i < 3; ++i) {
    auto t = stmt->column_text(i + 1);
    if (!t) return failed(t.error());
    *texts[i] = std::move(*t);
  }
  // Columns 4 to 9: semantics is read at 0 + 4, the status code at 5 + 4.
  std::int64_t* ints[] = {&s.semantics, &s.input, &s.output, &s.cache_read, &s.cache_creation, &s.status};
  for (int i = 0; i < 6; ++i) {
    auto v = stmt->column_int(i + 4);
    if (!v) return failed(v.error());
    *ints[i] = *v;
  }
  return std::optional<StoredIdentity>{std::move(s)};
}

// Returns the number of changed rows, which is 0 when "INSERT OR IGNORE" meets an existing id. The
// verb is spliced into the SQL, so it must be a fixed literal. The id is passed apart from the row
// because a colliding row is stored under its fallback key while row.request_id keeps the primary
// one.
AppResult<std::int64_t> write_row(database::Connection& conn, std::string_view verb,
                                  std::string_view request_id, const UsageLogRow& row) {
  auto failed = [](const AppError& e) {
    return fail(AppError::database("记录请求记录失败。\n" + e.display()));
  };
  std::string sql =
      std::string(verb) +
      " INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
      "pricing_model, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
      "input_token_semantics, input_cost_usd, output_cost_usd, cache_read_cost_usd, "
      "cache_creation_cost_usd, total_cost_usd, latency_ms, first_token_ms, status_code, error_message, "
      "session_id, provider_type, is_streaming, cost_multiplier, created_at, thread_id, project_dir, "
      "turn_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
      "?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28)";
  // Costs are stored as decimal text, so the exact digits and the scale survive; a double would
  // lose them.
  auto cost = [&](const Decimal UsageCosts::*member) {
    return row.costs ? ((*row.costs).*member).to_string() : std::string("0");
  };
  // Every text bound is named here (before the statement, so it outlives it) or the row's own:
  // bound without copies.
  const std::string input_cost = cost(&UsageCosts::input);
  const std::string output_cost = cost(&UsageCosts::output);
  const std::string cache_read_cost = cost(&UsageCosts::cache_read);
  const std::string cache_creation_cost = cost(&UsageCosts::cache_creation);
  const std::string total_cost = cost(&UsageCosts::total);
  auto stmt = conn.prepare(sql);
  if (!stmt) return failed(stmt.error());
  // Kept optional through the conversion, so a missing first-token time is not confused with a
  // measured 0 ms.
  std::optional<std::int64_t> first_token;
  if (row.first_token_ms) first_token = static_cast<std::int64_t>(*row.first_token_ms);
  // The 28 values follow the column list by position: input_cost is ?12, created_at ?25, and the
  // last three are thread, project directory, turn. data_source is not among the columns, so the
  // table's default applies to it, also when a row is replaced.
  auto bound = stmt->bind_all_borrowed(
      request_id, row.provider_id, row.app_type, row.model, row.request_model, row.pricing_model,
      static_cast<std::int64_t>(row.usage.input_tokens), static_cast<std::int64_t>(row.usage.output_tokens),
      static_cast<std::int64_t>(row.usage.cache_read_tokens),
      static_cast<std::int64_t>(row.usage.cache_creation_tokens),
      static_cast<std::int64_t>(input_token_semantics(row.app_type)), input_cost, output_cost,
      cache_read_cost, cache_creation_cost, total_cost, static_cast<std::int64_t>(row.latency_ms),
      first_token, static_cast<std::int64_t>(row.status_code), row.error_message, row.turn.session_id,
      row.provider_type, static_cast<std::int64_t>(row.is_streaming ? 1 : 0), row.cost_multiplier,
      row.created_at, row.turn.thread_id, row.turn.project_dir, row.turn.turn_id);
  if (!bound) return failed(bound.error());
  auto changed = stmt->run();
  if (!changed) return failed(changed.error());
  return *changed;
}

/// What the row adds to its thread's running totals, its cost read as SQLite reads the text.
database::request_log_totals::RowFigures totals_figures(const UsageLogRow& row) {
  database::request_log_totals::RowFigures figures;
  figures.thread_id = row.turn.thread_id;
  figures.turn_id = row.turn.turn_id;
  figures.official = row.provider_id == database::dao::queries::kOfficialProviderId;
  if (row.costs) {
    const std::string total = row.costs->total.to_string();
    double cost = 0;
    // The whole text has to parse; otherwise cost_usd keeps its initial value. from_chars ignores
    // the locale, so "0.25" reads the same on every system.
    const auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), cost);
    if (ec == std::errc() && end == total.data() + total.size()) figures.cost_usd = cost;
  }
  figures.input_tokens = row.usage.input_tokens;
  figures.cache_read_tokens = row.usage.cache_read_tokens;
  figures.output_tokens = row.usage.output_tokens;
  figures.prompt_tokens = row.usage.input_tokens;
  // Under semantics 2 the cache reads come on top of the input count: 100 input and 40 cached
  // tokens give 140 prompt tokens. Under other semantics the figure stays 100.
  if (input_token_semantics(row.app_type) == 2) figures.prompt_tokens += row.usage.cache_read_tokens;
  return figures;
}

// Makes up to two passes: when the application has no row, the first pass creates the missing
// config rows and the second reads again. Errors are logged and end in nullopt, the same answer as
// a row still missing, so callers supply their default with value_or.
std::optional<std::string> read_app_column(database::Database& db, std::string_view column,
                                           std::string_view app, std::string_view what) {
  // `column` is one of two fixed names, never caller text.
  for (int attempt = 0; attempt < 2; ++attempt) {
    AppResult<std::optional<std::string>> value;
    {
      // The block ends the lock before ensure_proxy_config_rows is handed the database, and before
      // a warning is logged. The text is copied into value first, since the statement dies with
      // the block.
      auto lock = db.lock(kTarget);
      auto stmt = lock->prepare("SELECT " + std::string(column) + " FROM proxy_config WHERE app_type = ?1");
      if (!stmt) {
        value = fail(stmt.error());
      } else if (auto b = stmt->bind(1, app); !b) {
        value = fail(b.error());
      } else if (auto has = stmt->step(); !has) {
        value = fail(has.error());
      } else if (!*has) {
        // A missing row is a success holding an empty optional, not an error; only this outcome
        // leads on to creating the rows.
        value = std::optional<std::string>{};
      } else {
        auto t = stmt->column_text(0);
        value = t ? AppResult<std::optional<std::string>>(std::optional<std::string>(*t))
                  : AppResult<std::optional<std::string>>(fail(t.error()));
      }
    }
    if (!value) {
      spdlog::warn("[USG-003] 获取默认{}失败 (app_type={}): {}", what, app, value.error().display());
      return std::nullopt;
    }
    if (*value) return *value;
    if (attempt == 0) {
      if (auto created = database::dao::proxy::ensure_proxy_config_rows(db); !created) {
        spdlog::warn("[USG-003] 获取默认{}失败 (app_type={}): {}", what, app, created.error().display());
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

CostSettings resolve_cost_multiplier(database::Database& db, std::string_view provider_id,
                                     std::string_view app_type) {
  // The desktop application shares the settings of "claude". The mapped name serves the provider
  // lookup below as well.
  std::string app = app_type == "claude-desktop" ? std::string("claude") : std::string(app_type);
  CostSettings settings;
  auto multiplier_text = read_app_column(db, "default_cost_multiplier", app, "倍率").value_or("1");
  // On a parse failure settings.multiplier keeps the 1 it was initialised with, so a bad default
  // never stops the request from being priced.
  if (auto parsed = Decimal::parse(multiplier_text)) {
    settings.multiplier = *parsed;
  } else {
    spdlog::warn("[USG-003] 默认倍率解析失败 (app_type={}): {} - {}", app, multiplier_text,
                 parsed.error().display());
  }
  auto mode = read_app_column(db, "pricing_model_source", app, "计费模式").value_or("response");
  if (mode == "response" || mode == "request") {
    settings.mode = mode;
  } else {
    spdlog::warn("[USG-003] 默认计费模式无效 (app_type={}): {}", app, mode);
  }
  // A failed read, an unknown provider and a provider without meta are treated alike and without a
  // warning: the application's defaults stand.
  auto provider = database::dao::providers::get_provider_by_id(db, provider_id, app);
  if (!provider || !*provider || !(*provider)->meta) return settings;
  const auto& meta = *(*provider)->meta;
  // The provider overrides field by field. With an application default of 1.2, a provider text of
  // "0.8" gives 0.8, an unreadable one leaves 1.2, and the mode is untouched either way.
  if (meta.cost_multiplier) {
    if (auto parsed = Decimal::parse(*meta.cost_multiplier))
      settings.multiplier = *parsed;
    else
      spdlog::warn("[USG-003] 供应商倍率解析失败 (provider_id={}): {} - {}", provider_id,
                   *meta.cost_multiplier, parsed.error().display());
  }
  if (meta.pricing_model_source) {
    if (*meta.pricing_model_source == "response" || *meta.pricing_model_source == "request")
      settings.mode = *meta.pricing_model_source;
    else
      spdlog::warn("[USG-003] 供应商计费模式无效 (provider_id={}): {}", provider_id,
                   *meta.pricing_model_source);
  }
  return settings;
}

// Separates a model without a price (empty optional) from a failed lookup or unreadable price text
// (error), because the first is still logged at cost 0 while the second stops the write.
AppResult<std::optional<ModelPrices>> load_model_prices(database::Database& db, std::string_view model) {
  AppResult<std::optional<services::usage_stats::PricingRow>> row;
  {
    // Held for the lookup alone; the price texts are parsed after the lock is released.
    auto lock = db.lock(kTarget);
    row = services::usage_stats::lookup_model_pricing(lock.conn(), model);
  }
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ModelPrices>{};
  const auto& r = **row;
  auto prices = parse_model_prices(r.input, r.output, r.cache_read, r.cache_creation);
  if (!prices) return fail(AppError::database("读取定价数据失败。\n" + prices.error().display()));
  return std::optional<ModelPrices>{*prices};
}

AppResult<UsageLogRow> price_usage_row(database::Database& db, const UsageLogRequest& request) {
  // Looked up by the pricing model, which may differ from the model stored in the row.
  auto prices = load_model_prices(db, request.pricing_model);
  if (!prices) return fail(prices.error());
  return price_usage_row(db, request, *prices);
}

// Costs are computed before anything is written, so a failing computation leaves no row behind.
// Absent prices are no failure: row.costs stays empty and the row is still stored.
AppResult<UsageLogRow> price_usage_row(database::Database& db, const UsageLogRequest& request,
                                       const std::optional<ModelPrices>& prices) {
  UsageLogRow row;
  if (prices) {
    auto costs = compute_costs(request.app_type, request.usage, *prices, request.cost_multiplier);
    if (!costs) return fail(AppError::database("计算用量成本失败。\n" + costs.error().display()));
    row.costs = *costs;
  } else if (!request.usage.all_zero() && !services::usage_stats::is_unknown_model(request.pricing_model)) {
    // Warns just where a cost is really lost: zero usage would cost nothing anyway, and names that
    // is_unknown_model recognises are expected to have no price.
    spdlog::warn("[USG-002] 模型定价未找到，成本将记录为 0: {}", request.pricing_model);
  }
  row.request_id = request.request_id;
  row.provider_id = request.provider_id;
  row.app_type = request.app_type;
  row.model = request.model;
  row.request_model = request.request_model;
  row.pricing_model = request.pricing_model;
  row.usage = request.usage;
  row.cost_multiplier = request.cost_multiplier.to_string();
  row.latency_ms = request.latency_ms;
  row.first_token_ms = request.first_token_ms;
  row.status_code = request.status_code;
  row.turn = request.turn;
  row.provider_type = request.provider_type;
  row.is_streaming = request.is_streaming;
  row.created_at = request.created_at;
  // insert_usage_row takes its own copy, so a created_at of 0 is filled in there and remains 0 in
  // the row returned here.
  if (auto written = insert_usage_row(db, row); !written) return fail(written.error());
  return row;
}

std::int64_t epoch_seconds(std::chrono::system_clock::time_point at) {
  // The cast drops the fraction: 12.9 seconds after the epoch gives 12.
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// Hashes the same nine values that same_usage compares, so a repeat of a colliding row arrives at
// the same key. Building a JSON array keeps neighbouring texts apart. Changing the order or format
// changes the keys, and repeats of rows stored earlier would no longer be found.
std::string collision_key(const UsageLogRow& row) {
  std::string tuple = "[";
  json_text::append_string(tuple, row.app_type);
  tuple += ",";
  json_text::append_string(tuple, row.provider_id);
  tuple += ",";
  json_text::append_string(tuple, row.model);
  tuple += fmt::format(",{},{},{},{},{},{}]", input_token_semantics(row.app_type), row.usage.input_tokens,
                       row.usage.output_tokens, row.usage.cache_read_tokens, row.usage.cache_creation_tokens,
                       row.status_code);
  return row.request_id + ":collision:" + sha256_hex(tuple);
}

AppResult<void> insert_usage_row(database::Database& db, UsageLogRow row) {
  // A row queued for the writer keeps the time its reply ended, not the time of its write.
  if (row.created_at == 0) row.created_at = epoch_seconds();
  // One lock covers the insert, the lookups and the fallback insert, so no other holder of it can
  // alter the row between the check and the write.
  auto lock = db.lock(kTarget);
  // Every row written goes to the request log's running totals too (once it is committed).
  auto write = [&](std::string_view verb, std::string_view request_id) -> AppResult<std::int64_t> {
    // Taken before the write so that note_inserted receives the generation from both sides of it.
    const auto before = database::request_log_totals::generation(db);
    auto written = write_row(lock.conn(), verb, request_id, row);
    // An ignored insert reports 0 changes and is not noted, which keeps a repeated row from being
    // counted twice.
    if (written && *written > 0) {
      database::request_log_totals::note_inserted(db, lock.conn(), totals_figures(row), before,
                                                  database::request_log_totals::generation(db));
    }
    return written;
  };
  // Most rows are new: the insert goes first, and the stored row is looked at only when one
  // already holds the request id (the insert then changed nothing).
  auto inserted = write("INSERT OR IGNORE", row.request_id);
  if (!inserted) return fail(inserted.error());
  if (*inserted > 0) return {};
  auto stored = find_usage_by_request_id(lock.conn(), row.request_id);
  if (!stored) return fail(stored.error());
  if (!*stored) return {};
  const auto& s = **stored;
  std::string source = s.data_source.value_or("proxy");
  // A repeat of a stored row succeeds without writing; the first row keeps its latency, costs and
  // time.
  if (source == "proxy" && same_usage(s, row)) return {};
  // An imported row gives way to the proxy's own, whatever usage it holds.
  if (source == "session_log") {
    // The replaced row was imported, not the proxy's: the totals never counted it.
    if (auto w = write("INSERT OR REPLACE", row.request_id); !w) return fail(w.error());
    return {};
  }
  // Left over are a proxy row with different usage or a row from another source. If "r1" holds 100
  // input tokens and a new "r1" has 120, the new one is stored as "r1:collision:" plus its hash,
  // and both survive.
  std::string fallback = collision_key(row);
  auto at_fallback = find_usage_by_request_id(lock.conn(), fallback);
  if (!at_fallback) return fail(at_fallback.error());
  if (!*at_fallback) {
    auto w = write("INSERT OR IGNORE", fallback);
    if (!w) return fail(w.error());
    if (*w > 0) spdlog::warn("usage request_id collision: primary={}, fallback={}", row.request_id, fallback);
    return {};
  }
  // The colliding row was itself sent again: its fallback row already exists with equal usage, so
  // there is nothing to write.
  if ((*at_fallback)->data_source.value_or("proxy") == "proxy" && same_usage(**at_fallback, row)) return {};
  return fail(AppError::database("usage collision fallback 主键发生 SHA-256 冲突: " + fallback));
}

// Involves no price lookup, so a failure is recorded even when prices cannot be read. It still
// follows the id rules of insert_usage_row: 502 and 503 under one id count as different usage.
AppResult<void> write_failed_request_row(database::Database& db, const FailedRequestLog& log) {
  UsageLogRow row;
  row.request_id = log.request_id;
  row.provider_id = log.provider_id;
  row.app_type = log.app_type;
  row.model = log.model;
  row.request_model = log.model;
  row.cost_multiplier = "1.0";
  row.latency_ms = log.latency_ms;
  row.status_code = log.status_code;
  row.error_message = log.error_message;
  row.turn = log.turn;
  row.provider_type = log.provider_type;
  row.is_streaming = log.is_streaming;
  row.created_at = log.created_at;
  return insert_usage_row(db, std::move(row));
}

}  // namespace larkspan::proxy::usage::logger
