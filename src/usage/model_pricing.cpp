/*
 * Fills the `model_pricing` table from two inputs, the catalogue's JSON and the user's pricing
 * file, and starts the cost back-fill once prices have changed. Each pass first gathers its
 * entries in a map, one per model id, and only then takes the database lock and writes them in one
 * transaction. Prices travel as text from the input to the table; they are parsed as decimals only
 * to be checked. Both passes count the rows that really changed, and these counts decide whether a
 * back-fill runs. The asynchronous functions at the end fetch the catalogue on the runtime and
 * hand the blocking work to a thread pool.
 */
#include "usage/model_pricing.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/model_routing/models_dev.hpp"
#include "proxy/usage/decimal.hpp"
#include "usage/cost_backfill.hpp"

namespace larkspan::model_pricing {

namespace {

using proxy::usage::Decimal;

constexpr std::string_view kTarget = "lk_dev_lib::services::model_pricing";
constexpr std::uint32_t kSupportedVersion = 1;
// The order matters: when two sections list the same model id, the first section here that yields
// a usable price supplies it.
constexpr std::string_view kSections[] = {"openai", "anthropic", "google",  "deepseek", "moonshotai",
                                          "zai",    "xai",       "alibaba", "mistral",  "meta",
                                          "qwen",   "minimax",   "stepfun", "baidu"};
// Endings that `apply_catalogue_prices` appends to each catalogue id, so that rows such as
// `x-high` follow the price of `x`.
constexpr std::string_view kEffortSuffixes[] = {"-minimal", "-low", "-medium", "-high", "-xhigh"};

// Held from the look at the pricing file until its transaction is committed. Two concurrent runs
// therefore cannot both create the file, nor can one that read older text write its prices after
// one that read newer text. The function-local static is constructed at the first call, which the
// language makes thread-safe.
std::mutex& pricing_file_lock() {
  static std::mutex m;
  return m;
}

// Turns an error into a database error with an optional heading line above it. A database error
// gives its bare message; other kinds give their display text, because their kind is lost here.
AppError db_error(std::string_view head, const AppError& e) {
  std::string message = e.kind == AppErrorKind::DatabaseError ? e.message : e.display();
  if (!head.empty()) message = std::string(head) + "\n" + message;
  return AppError::database(std::move(message));
}

/// The price list holds a few hundred models; a file past this is not a price list.
constexpr std::uint64_t kMaxPricingFileBytes = 8 * 1024 * 1024;

/// Reads the whole file (at most the cap); an error when it cannot be read or is not UTF-8.
AppResult<std::string> read_utf8(const std::filesystem::path& path) {
  auto read = config::read_state_bytes(path, kMaxPricingFileBytes);
  if (!read) return fail(read.error().app_error());
  std::string text = std::move(*read);
  // Checked before the JSON parser sees the text, so that bad bytes are reported as a read error
  // naming the path.
  if (!text::is_valid_utf8(text))
    return fail(error::io_at(path, std::string("stream did not contain valid UTF-8")));
  return text;
}

// Copies a base model's name and prices onto the row whose id is the base id plus `suffix`. It is
// a plain UPDATE, so a variant without a row is not created and counts as 0, as does a row that
// already holds the same values.
AppResult<std::uint64_t> update_effort_variant(database::Connection& conn, const PriceEntry& e,
                                               std::string_view suffix) {
  auto stmt = conn.prepare(
      "UPDATE model_pricing SET display_name = ?2, input_cost_per_million = ?3, output_cost_per_million = "
      "?4, "
      "cache_read_cost_per_million = ?5, cache_creation_cost_per_million = ?6 WHERE model_id = ?1 AND "
      "(display_name "
      "<> ?2 OR input_cost_per_million <> ?3 OR output_cost_per_million <> ?4 OR cache_read_cost_per_million "
      "<> ?5 OR "
      "cache_creation_cost_per_million <> ?6)");
  if (!stmt) return fail(db_error("", stmt.error()));
  auto bound = stmt->bind_all(e.id + std::string(suffix), e.display_name, e.input, e.output, e.cache_read,
                              e.cache_creation);
  if (!bound) return fail(db_error("", bound.error()));
  auto changed = stmt->run();
  if (!changed) return fail(db_error("", changed.error()));
  return static_cast<std::uint64_t>(*changed);
}

}  // namespace

std::filesystem::path pricing_file_path() { return config::get_app_config_dir() / "model-pricing.json"; }

// The text comes from a default-constructed struct, so the member defaults in the header decide
// what a newly created file contains.
std::string default_file_text() { return record::to_pretty(ModelPricingFile{}) + "\n"; }

// Returns the user's own digits without the surrounding blanks, not a re-rendered number: " 2.50 "
// gives "2.50". Zero is accepted. `label` only serves the error message.
AppResult<std::string> validate_price(std::string_view label, std::string_view text) {
  const std::string trimmed(text::trim(text));
  auto parsed = Decimal::parse(trimmed);
  if (!parsed) {
    return fail(error::localized(
        "usage.invalidPrice", fmt::format("{} 价格无效: {} - {}", label, trimmed, parsed.error().display()),
        fmt::format("{} price is invalid: {} - {}", label, trimmed, parsed.error().display())));
  }
  if (parsed->is_negative()) {
    return fail(error::localized("usage.invalidPrice",
                                 fmt::format("{} 价格不能为负数。\n当前值：{}", label, trimmed),
                                 fmt::format("{} price must be non-negative: {}", label, trimmed)));
  }
  return trimmed;
}

std::optional<std::string> catalogue_price_text(const boost::json::object& cost, std::string_view key) {
  const auto* v = cost.if_contains(key);
  if (v == nullptr || v->is_null()) return "0";
  if (!v->is_number()) return std::nullopt;
  // The number's JSON text is what ends up in the table, so the decimal parser has to accept
  // exactly that text. Where it does not, the result is none and the caller skips the whole model.
  std::string textual = json_text::compact(*v);
  auto parsed = Decimal::parse(textual);
  if (!parsed || parsed->is_negative()) return std::nullopt;
  return textual;
}

std::vector<std::string> normalize_id_list(const std::vector<std::string>& ids) {
  // The set both sorts and removes duplicates: " b", "a", "b" and "" become "a", "b". The binary
  // search in `apply_pricing_file` relies on this order.
  std::set<std::string> out;
  for (const auto& id : ids) {
    auto t = text::trim(id);
    if (!t.empty()) out.emplace(t);
  }
  return {out.begin(), out.end()};
}

AppResult<std::uint64_t> upsert_model_pricing(database::Connection& conn, const PriceEntry& e) {
  // The WHERE clause of the conflict branch leaves an equal row alone, so it adds nothing to the
  // change count and cannot start a back-fill by itself. The caller provides the transaction.
  auto stmt = conn.prepare(
      "INSERT INTO model_pricing (model_id, display_name, input_cost_per_million, output_cost_per_million, "
      "cache_read_cost_per_million, cache_creation_cost_per_million) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON "
      "CONFLICT(model_id) DO UPDATE SET display_name = excluded.display_name, input_cost_per_million = "
      "excluded.input_cost_per_million, output_cost_per_million = excluded.output_cost_per_million, "
      "cache_read_cost_per_million = excluded.cache_read_cost_per_million, cache_creation_cost_per_million = "
      "excluded.cache_creation_cost_per_million WHERE display_name <> excluded.display_name OR "
      "input_cost_per_million <> excluded.input_cost_per_million OR output_cost_per_million <> "
      "excluded.output_cost_per_million OR cache_read_cost_per_million <> "
      "excluded.cache_read_cost_per_million OR "
      "cache_creation_cost_per_million <> excluded.cache_creation_cost_per_million");
  if (!stmt) return fail(db_error("更新模型定价失败。", stmt.error()));
  auto bound = stmt->bind_all(e.id, e.display_name, e.input, e.output, e.cache_read, e.cache_creation);
  if (!bound) return fail(db_error("更新模型定价失败。", bound.error()));
  auto changed = stmt->run();
  if (!changed) return fail(db_error("更新模型定价失败。", changed.error()));
  return static_cast<std::uint64_t>(*changed);
}

// One invalid entry fails the whole run before anything is written to the table. The result is the
// sum of rows upserted and rows deleted; a failed back-fill does not turn it into an error.
AppResult<std::uint64_t> apply_pricing_file(database::Database& db) {
  std::unique_lock file_lock(pricing_file_lock());
  const auto path = pricing_file_path();
  ModelPricingFile file;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    // `file` stays default-constructed on this branch and matches the text being written, so the
    // rest of the function simply runs with empty lists.
    if (auto written = config::write_state_file(path, default_file_text()); !written)
      return fail(written.error());
  } else {
    auto text = read_utf8(path);
    if (!text) return fail(text.error());
    auto parsed = record::from_text<ModelPricingFile>(*text);
    if (!parsed) return fail(error::json_at(path, parsed.error().text()));
    file = std::move(*parsed);
  }
  // Only newer versions are refused: with a supported version of 1, a file marked 2 stops here,
  // before its entries are looked at.
  if (file.version > kSupportedVersion) {
    return fail(
        AppError::config(fmt::format("model-pricing.json version {} is newer than supported version {}",
                                     file.version, kSupportedVersion)));
  }
  const auto deleted = normalize_id_list(file.deleted_model_ids);
  std::map<std::string, PriceEntry> kept;
  for (const auto& m : file.models) {
    PriceEntry e;
    e.id = std::string(text::trim(m.model_id));
    e.display_name = std::string(text::trim(m.display_name));
    if (e.id.empty())
      return fail(error::localized("usage.modelIdRequired", "请填写模型标识。", "Model ID is required"));
    if (e.display_name.empty())
      return fail(
          error::localized("usage.displayNameRequired", "请填写显示名称。", "Display name is required"));
    // Pairs each source text with the slot that receives its trimmed form. The pointers refer to
    // `m` and `e` of this iteration, so the table must not outlive it.
    const std::pair<std::string_view, std::pair<const std::string*, std::string*>> prices[] = {
        {"input_cost", {&m.input_cost_per_million, &e.input}},
        {"output_cost", {&m.output_cost_per_million, &e.output}},
        {"cache_read_cost", {&m.cache_read_cost_per_million, &e.cache_read}},
        {"cache_creation_cost", {&m.cache_creation_cost_per_million, &e.cache_creation}}};
    for (const auto& [label, slots] : prices) {
      auto valid = validate_price(label, *slots.first);
      if (!valid) return fail(valid.error());
      *slots.second = std::move(*valid);
    }
    // Deletion wins over listing: an id found in both lists is not upserted, and its row is
    // deleted below. The test comes after the checks, so even a deleted entry must be valid.
    if (std::binary_search(deleted.begin(), deleted.end(), e.id)) continue;
    // The key is a copy because `e` is moved from in the same call, which would otherwise also
    // read `e.id`. When an id is listed twice, the later entry replaces the earlier one.
    const std::string key = e.id;
    kept.insert_or_assign(key, std::move(e));
  }
  std::uint64_t upserted = 0, removed = 0;
  {
    // The enclosing block releases the database lock before the back-fill, which takes that lock
    // itself for each batch. `tx` is declared after `lock` and so is destroyed first, while the
    // lock is still held.
    auto lock = db.lock(kTarget);
    auto& conn = lock.conn();
    auto tx = database::Transaction::begin(conn);
    if (!tx) return fail(db_error("", tx.error()));
    for (const auto& [_, e] : kept) {
      auto n = upsert_model_pricing(conn, e);
      if (!n) return fail(n.error());
      upserted += *n;
    }
    for (const auto& id : deleted) {
      auto stmt = conn.prepare("DELETE FROM model_pricing WHERE model_id = ?1");
      if (!stmt) return fail(db_error("", stmt.error()));
      if (auto b = stmt->bind(1, id); !b) return fail(db_error("", b.error()));
      auto n = stmt->run();
      if (!n) return fail(db_error("", n.error()));
      removed += static_cast<std::uint64_t>(*n);
    }
    if (auto c = tx->commit(); !c) return fail(db_error("", c.error()));
  }
  // The back-fill can take long and no longer needs the file, so other runs may go on from here.
  file_lock.unlock();
  // Deletions alone do not lead here, since they bring no price that could fill an unpriced row.
  // The prices are already committed, so a failure is only logged.
  if (upserted > 0) {
    if (auto filled = cost_backfill::backfill_costs(db); !filled) {
      spdlog::warn("本地模型定价同步后回填历史用量成本失败: {}", filled.error().display());
    }
  }
  return upserted + removed;
}

// Malformed sections and models are skipped one by one instead of failing the sync. The count
// includes changed effort variants, and the back-fill is left to the caller.
AppResult<std::uint64_t> apply_catalogue_prices(database::Database& db, const boost::json::value& catalogue) {
  const auto* root = catalogue.if_object();
  if (root == nullptr) return std::uint64_t{0};
  std::map<std::string, PriceEntry> entries;
  for (auto section_name : kSections) {
    const auto* section = root->if_contains(section_name);
    if (section == nullptr || !section->is_object()) continue;
    const auto* models = section->get_object().if_contains("models");
    if (models == nullptr || !models->is_object()) continue;
    for (const auto& kv : models->get_object()) {
      std::string id(text::trim(std::string_view(kv.key())));
      // Only accepted models are in `entries`, so a model skipped in one section for a bad cost
      // can still be taken from a later one.
      if (id.empty() || entries.contains(id)) continue;
      const auto* model = kv.value().if_object();
      if (model == nullptr) continue;
      const auto* cost_value = model->if_contains("cost");
      if (cost_value == nullptr || !cost_value->is_object()) continue;
      const auto& cost = cost_value->get_object();
      auto input = catalogue_price_text(cost, "input");
      auto output = catalogue_price_text(cost, "output");
      auto read = catalogue_price_text(cost, "cache_read");
      auto write = catalogue_price_text(cost, "cache_write");
      if (!input || !output || !read || !write) continue;
      const auto positive = [](const std::string& t) {
        auto d = Decimal::parse(t);
        return d && d->compare(Decimal{}) > 0;
      };
      // An absent price reads as "0", so a model with neither an input nor an output price looks
      // the same as a free one; both are left out. Cache prices do not count: input 0, output 0
      // and cache_read 0.1 is skipped.
      if (!positive(*input) && !positive(*output)) continue;
      std::string name = id;
      if (const auto* n = model->if_contains("name"); n && n->is_string()) {
        auto t = text::trim(std::string_view(n->get_string()));
        if (!t.empty()) name = std::string(t);
      }
      entries.emplace(id, PriceEntry{id, std::move(name), std::move(*input), std::move(*output),
                                     std::move(*read), std::move(*write)});
    }
  }
  if (entries.empty()) return std::uint64_t{0};
  auto lock = db.lock(kTarget);
  auto& conn = lock.conn();
  auto tx = database::Transaction::begin(conn);
  if (!tx) return fail(db_error("", tx.error()));
  std::uint64_t total = 0;
  // The map iterates in sorted order, so `x` comes before `x-high`. If the catalogue lists both,
  // `x-high` first receives the prices of `x` and then its own, which therefore stay.
  for (const auto& [_, e] : entries) {
    auto n = upsert_model_pricing(conn, e);
    if (!n) return fail(n.error());
    total += *n;
    for (auto suffix : kEffortSuffixes) {
      auto m = update_effort_variant(conn, e, suffix);
      if (!m) return fail(m.error());
      total += *m;
    }
  }
  if (auto c = tx->commit(); !c) return fail(db_error("", c.error()));
  return total;
}

// The steps lock the database separately, so other users can get in between them. An error in a
// later step leaves the catalogue prices committed.
AppResult<void> sync_blocking(database::Database& db, const CatalogueEntry& entry) {
  auto changed = apply_catalogue_prices(db, entry.catalogue);
  if (!changed) return fail(changed.error());
  if (auto file = apply_pricing_file(db); !file) return fail(file.error());
  // Runs after the file was applied, so costs are computed from the user's prices and not from
  // catalogue values that the file replaces. Unlike in `apply_pricing_file`, a failed back-fill is
  // returned as an error.
  if (*changed > 0) {
    auto filled = cost_backfill::backfill_costs(db);
    if (!filled) return fail(filled.error());
    spdlog::info("[Pricing] 已从模型目录同步价格（{}）：更新 {} 条定价，回填 {} 条用量", entry.path, *changed,
                 *filled);
  }
  return {};
}

CatalogueSource models_dev_catalogue_source() {
  // The lambda captures nothing, so its coroutine does not depend on how long the closure object
  // lives.
  return []() -> boost::asio::awaitable<std::shared_ptr<const CatalogueEntry>> {
    auto catalogue = co_await proxy::model_routing::refresh_models_dev_cache();
    if (!catalogue) co_return nullptr;
    co_return std::make_shared<const CatalogueEntry>(
        CatalogueEntry{catalogue->path.string(), catalogue->body});
  };
}

// Both parameters are taken by value, which keeps them in the coroutine frame across each
// suspension. An empty source is treated like a missing catalogue.
boost::asio::awaitable<void> sync_catalogue(std::shared_ptr<database::Database> db, CatalogueSource source) {
  std::shared_ptr<const CatalogueEntry> entry;
  if (source) entry = co_await source();
  if (!entry) {
    spdlog::warn("[Pricing] 模型目录不可用，价格保持内置价格表");
    co_return;
  }
  // Owns the database and the catalogue through shared pointers, so both stay alive while a pool
  // thread works. A returned error is logged inside and gives none; only an exception comes back
  // as text, to be logged by the coroutine.
  auto sync = [db = std::move(db), entry]() -> std::optional<std::string> {
    try {
      if (auto synced = sync_blocking(*db, *entry); !synced) {
        spdlog::warn("[Pricing] 同步模型目录价格失败: {}", synced.error().display());
      }
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  auto failure = co_await runtime::on_blocking_pool(std::move(sync));
  if (failure) spdlog::warn("[Pricing] 价格同步任务失败: {}", *failure);
}

void sync_task(std::shared_ptr<database::Database> db, CatalogueSource source) {
  boost::asio::co_spawn(runtime::executor(), sync_catalogue(std::move(db), std::move(source)),
                        [](std::exception_ptr e) {
                          // A null pointer means the coroutine ended normally. Otherwise the
                          // exception, for instance one thrown by the source, is rethrown only to
                          // get at its message.
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& ex) {
                            spdlog::warn("[Pricing] 价格同步任务失败: {}", ex.what());
                          }
                        });
}

}  // namespace larkspan::model_pricing
