// Cost back-fill: recomputes the stored costs of usage rows that were recorded
// without a price, once prices exist for their models. Called by the database
// upkeep before its roll-up, by start-up in the background and after prices change;
// all callers may block. Changes only the five cost columns of unpriced rows, and
// reads the log a batch of rows at a time, never all of it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/support/app_error.hpp"
#include "database/database.hpp"
#include "proxy/usage/cost.hpp"

namespace larkspan::cost_backfill {

/// The four prices of a model as exact decimals.
using PricingRates = ::larkspan::proxy::usage::ModelPrices;

/// Outcomes of the lookups of one back-fill run, by model name (none: unpriced).
using PricingMemo = std::unordered_map<std::string, std::optional<PricingRates>>;

/// The memoised lookup; a lookup error is returned and not memoised.
AppResult<std::optional<PricingRates>> lookup_pricing_rates_cached(database::Connection& conn,
                                                                   PricingMemo& memo,
                                                                   const std::string& model);

/// The decimal with exactly six fractional digits, further digits cut off.
std::string truncate_six(const ::larkspan::proxy::usage::Decimal& value);

/// How a back-fill walks the request log: `rows` consecutive rows per batch, each batch
/// one transaction; it pauses `pause` between batches without the lock, so whoever waits
/// for the database gets it.
struct BackfillBatches {
  std::int64_t rows = 2000;
  std::chrono::milliseconds pause{2};
};

/// Back-fills batch by batch, holding the database lock for one batch at a time; stops
/// early when the program exits.
AppResult<std::uint64_t> backfill_costs(database::Database& db, const BackfillBatches& batches = {});

/// `backfill_costs` over the rows created before `created_before` (Unix seconds) and any
/// rows between them by row id: what the roll-up is about to fold.
AppResult<std::uint64_t> backfill_costs_before(database::Database& db, std::int64_t created_before,
                                               const BackfillBatches& batches = {});

/// `backfill_costs` on the blocking pool (start-up does not wait for it); logs its outcome.
std::future<AppResult<std::uint64_t>> backfill_costs_in_background(std::shared_ptr<database::Database> db,
                                                                   BackfillBatches batches = {});

}  // namespace larkspan::cost_backfill
