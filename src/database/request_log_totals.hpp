// Running totals of the request log's proxy rows per Codex thread and per turn, the figures
// the turn-cost notice reads at every turn end. A thread is read once, the first time it is
// asked for (its totals and which turns it holds); from then on each row the request-log
// writer stores is added once its transaction committed, so the work per row does not grow
// with the rows a thread already holds. Any other change to the request log (the roll-up,
// the cost back-fill, an import, a rolled-back batch, another connection's commit) makes the
// next question read again. A thread read again is read on a connection of its own, outside
// the database lock (see figures_or_later). One set per database file; callers hold the
// database lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/support/app_error.hpp"
#include "database/dao/queries.hpp"
#include "database/database.hpp"

namespace larkspan::database::request_log_totals {

/// What one stored proxy row adds to its thread's and turn's totals.
struct RowFigures {
  /// None: the row counts toward no thread (the totals still follow the request log past it).
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  /// Served by the official account (the totals' official cost).
  bool official = false;
  /// The row's total cost as a number (its decimal text read as SQLite reads it).
  double cost_usd = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t output_tokens = 0;
  /// The input plus the cache reads where the row's input leaves them out.
  std::uint64_t prompt_tokens = 0;
};

/// The request log's change count (see request_log_generation), read around an insert.
std::uint64_t generation(const Database& db);

/// Notes one proxy row the caller's statement on `conn` just inserted, the request log's
/// generation read right before (`before`) and after (`after`) it. Added to the totals once
/// the row is committed: now when the statement committed itself, at the commit of the
/// write-queue batch running it, never when that batch is rolled back.
void note_inserted(const Database& db, Connection& conn, RowFigures row, std::uint64_t before,
                   std::uint64_t after);

/// A thread's totals and, when a turn was asked for, that turn's.
struct ThreadFigures {
  dao::queries::UsageTotals thread;
  std::optional<dao::queries::UsageTotals> turn;
};

/// A read of a thread's totals left for later: run on a connection of its own, without the
/// database lock, it gives the figures as they stood when they were asked for, and keeps the
/// thread's totals (with every row committed since) for the next questions.
class LaterRead {
 public:
  AppResult<ThreadFigures> run() const;

  struct State;
  explicit LaterRead(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

/// The thread's (and the turn's) totals when they are kept; else the read of the thread they
/// need, for the caller to run once it let the database lock go. Inside a write transaction of
/// the caller's own the rows are read at once (they may still be rolled back).
std::variant<ThreadFigures, LaterRead> figures_or_later(const Database& db, Connection& conn,
                                                        std::string_view thread_id,
                                                        std::optional<std::string_view> turn_id);

}  // namespace larkspan::database::request_log_totals
